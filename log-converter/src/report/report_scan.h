// The report's quick reading of a JSON event line: the writer's own key
// order and form, read into views of the line without copying. A string
// with an escape or a byte past printable ASCII is read by the writer's
// form's own rule (readWrittenString) into a room beside the line, when
// the reader gives one. Anything else is left to parseJsonRecord, which
// reads every line; where this reading takes a line, the two give the
// same event.
#pragma once

#include <cstddef>

#include "render/event_details.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

struct ContainerReport;
struct HostReport;

// An event as the tally takes it: views of the line it was read from (or
// of a record read by the full reader). What a JSON event says beyond its
// identity is in its details; a line-format event says none.
struct EventView : DetailTexts<std::string_view> {
    std::int64_t second = 0;
    int eventType = 0, statusType = 0;
    std::string_view containerId, path;
    bool detailed = false;
    // The run that wrote it and its number there, when the line has its
    // place.
    bool streamGiven = false;
    std::string_view stream;
    std::uint64_t seq = 0;
    // The whole line it was read from (empty for a record the full reader
    // made): a record that arrived twice is told by it.
    std::string_view line;
    // What the tally found of it ahead (ReportTally::prefetch), so that it
    // need not look again: its container, its path's number (none: look).
    ContainerReport *foundContainer = nullptr;
    HostReport *foundHost = nullptr;
    std::uint32_t foundPath = UINT32_MAX;
    // Its operation's and program's numbers in the pool, when found ahead.
    std::uint32_t foundOperation = UINT32_MAX, foundProgram = UINT32_MAX;
    // The hash of its remote key ("addr port"), when told ahead.
    bool remoteHashed = false;
    std::size_t remoteHash = 0;
};

// The longest line whose escaped strings are read the quick way: the room
// it takes stays small (a longer one goes to the full reader).
inline constexpr std::size_t kQuickRoomLimit = 64u << 10;

// True when line (without its newline) is an event in the quick form,
// read into *event; false leaves the line to the full reader. room: where
// escaped strings' bytes go (the event's views lead there); without one, a
// line with such a string is left to the full reader.
bool scanWrittenEvent(std::string_view line, EventView *event, std::string *room = nullptr);

// A seal line in the writer's form (the only form the verifier reads):
// its stream, its seq and how many records right before it it covers.
struct SealView {
    std::string_view stream;
    std::uint64_t seq = 0, records = 0;
    std::string_view line;  // the whole line
};
bool scanSeal(std::string_view line, SealView *seal);

// Where a reading puts the bytes of escaped strings (report_scan.cpp).
struct QuickRoom {
    std::string *text = nullptr;
    std::size_t lineSize = 0;
    const char *data = nullptr;  // where text's bytes were, once in use
    bool ready();
};

// The same reading in two steps, so that a reader can leave a line once it
// knows the container: start reads up to the container's id (true when the
// line is in the quick form so far; event->containerId is then what every
// reader that reads the line as an event gives), finish the rest. The line
// must outlive both.
class QuickEvent {
public:
    // room as scanWrittenEvent's; it is cleared by start.
    explicit QuickEvent(std::string *room = nullptr) { room_.text = room; }
    bool start(std::string_view line, EventView *event);
    bool finish(EventView *event);

private:
    std::string_view rest_, time_;  // of the line
    QuickRoom room_;
};

}  // namespace vrex
