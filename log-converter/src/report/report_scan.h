// The report's quick reading of a JSON event line: the writer's own key
// order and form, every string printable ASCII without an escape (so that
// its text is its bytes), read into views of the line without copying.
// Anything else is left to parseJsonRecord, which reads every line; where
// this reading takes a line, the two give the same event.
#pragma once

#include <cstdint>
#include <string_view>

namespace vrex {

// An event as the tally takes it: views of the line it was read from (or
// of a record read by the full reader).
struct EventView {
    std::int64_t second = 0;
    int eventType = 0, statusType = 0;
    std::string_view containerId, path;
    // What a JSON event says beyond that; a line-format event says none.
    bool detailed = false;
    std::string_view operation, comm, exe, remoteAddr, remotePort;
    std::string_view containerName, image, pod, kubeNamespace;
    bool pidGiven = false;
    std::uint64_t pid = 0;
    // The run that wrote it, when the line has its place.
    bool streamGiven = false;
    std::string_view stream;
};

// True when line (without its newline) is an event in the quick form,
// read into *event; false leaves the line to the full reader.
bool scanWrittenEvent(std::string_view line, EventView *event);
// The container's id of such a line, read as far as it goes; true when the
// line starts in the quick form. Every reader that reads the line as an
// event then gives that id.
bool scanEventContainer(std::string_view line, std::string_view *containerId);

}  // namespace vrex
