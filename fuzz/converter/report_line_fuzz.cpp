// The report's reading of event log lines: any bytes, split into lines and
// read into a small tally, then rendered. The text rendering holds no
// control character but its newlines, the page no markup from the log and
// the JSON document parses.
#include "report/report_reader.h"
#include "report/report_render.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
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
    if (page.find("<script") != std::string::npos || page.find("<img") != std::string::npos ||
        page.find("<a ") != std::string::npos)
        std::abort();
    if (!nlohmann::json::accept(vrex::renderJson(tally)))
        std::abort();
    return 0;
}
