// --report's three renderings of a tally: aligned text for a terminal,
// one JSON document, one self-contained HTML page. Every value from the
// log (paths, names, programs: a container chooses them) is escaped for
// the rendering it goes into.
#pragma once

#include "report/report_tally.h"

#include <string>

namespace vrex {

// Entries of each top list (paths per control, remote addresses).
inline constexpr std::size_t kReportTop = 10;
// The widest line of the text rendering.
inline constexpr std::size_t kTextColumns = 100;
// Hours shown in a page's chart: the latest this many.
inline constexpr std::size_t kChartHours = 240;

std::string renderText(const ReportTally &tally);
std::string renderJson(const ReportTally &tally);
std::string renderHtml(const ReportTally &tally);

// Text as one line of the text rendering, one-to-one as the event log
// escapes: control characters, bytes that are not UTF-8 and the backslash
// as "\xHH".
void appendTextValue(std::string *out, std::string_view text);
// Text as HTML character data or an attribute's value.
void appendHtml(std::string *out, std::string_view text);

}  // namespace vrex
