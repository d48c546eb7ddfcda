// The report's reading of event log lines: any bytes, split into lines and
// read into a small tally, then rendered. The text rendering holds no
// control character but its newlines, the page no markup from the log and
// the JSON document parses. A line the quick reading takes is the event the
// full reader reads, and a line-format line read in place is the line read
// alone.
#include "report/report_reader.h"
#include "report/report_render.h"
#include "report/report_scan.h"
#include "identity/event_identity.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// room: where escaped strings are read to (nullptr: such lines are left).
void checkQuickReading(std::string_view line, std::string *room) {
    vrex::EventView quick;
    if (!vrex::scanWrittenEvent(line, &quick, room))
        return;
    vrex::EventIdentity event;
    vrex::JsonPlace place;
    vrex::EventDetails d;
    if (vrex::parseJsonRecord(line, &event, nullptr, &place, &d) != vrex::JsonRecord::Event ||
        quick.second != event.second || quick.eventType != event.eventType || quick.statusType != event.statusType ||
        quick.containerId != event.containerId || quick.path != event.path || quick.operation != d.operation ||
        quick.comm != d.comm || quick.exe != d.exe || quick.remoteAddr != d.remoteAddr ||
        quick.remotePort != d.remotePort || quick.containerName != d.containerName || quick.image != d.image ||
        quick.pod != d.pod || quick.kubeNamespace != d.kubeNamespace || quick.pidGiven != d.pidGiven ||
        quick.pid != d.pid || quick.host != d.host || quick.streamGiven != place.given ||
        (place.given && (quick.stream != place.stream || quick.seq != place.seq)))
        std::abort();
}

// A line-format line read in place is the one parseTextEvent reads, twice
// over so that the second reading takes the kept time.
void checkLineInPlace(std::string_view line) {
    for (int pass = 0; pass < 2; ++pass) {
        vrex::TextEventView view;
        vrex::EventIdentity event;
        const bool read = vrex::parseTextEvent(line, 3600, 1796638780, &event);
        if (vrex::viewTextEvent(line, 3600, 1796638780, &view) &&
            (!read || view.second != event.second || view.containerId != event.containerId || view.path != event.path ||
             view.eventType != event.eventType || view.statusType != event.statusType))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (std::size_t at = 0; at < size;) {
        const std::size_t nl = std::min(text.find('\n', at), size);
        std::string room;
        checkQuickReading(text.substr(at, nl - at), nullptr);
        checkQuickReading(text.substr(at, nl - at), &room);
        checkLineInPlace(text.substr(at, nl - at));
        at = nl + 1;
    }
    vrex::ReportOptions options;
    options.maxKeys = 16;
    vrex::ReportTally tally(options);
    vrex::ReportReader reader(tally);
    reader.beginFile(1796638780);
    // In two pieces, the second starting inside a line.
    reader.feed(text.substr(0, size / 2));
    reader.feed(text.substr(size / 2));
    reader.endFile();
    for (unsigned char c : vrex::renderText(tally))
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            std::abort();
    const std::string page = vrex::renderHtml(tally);
    if (page.find("<script") != std::string::npos || page.find("<img") != std::string::npos)
        std::abort();
    // The only links are the summary's, each to a section of the page.
    for (std::size_t at = page.find("<a "); at != std::string::npos; at = page.find("<a ", at + 1)) {
        std::size_t digits = at + 11;
        while (digits < page.size() && page[digits] >= '0' && page[digits] <= '9')
            ++digits;
        if (page.compare(at, 11, "<a href=\"#c") != 0 || digits == at + 11 ||
            page.compare(digits, 15, "\" class=\"path\">") != 0)
            std::abort();
    }
    if (!nlohmann::json::accept(vrex::renderJson(tally)))
        std::abort();
    return 0;
}
