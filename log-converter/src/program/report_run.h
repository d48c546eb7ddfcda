// --report: the event log's files read once and summed per container, the
// report written as text, JSON or HTML.
#pragma once

#include "program/config.h"
#include "report/report_tally.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vrex {

enum class ReportFormat { Text, Json, Html };

struct ReportRequest {
    std::vector<std::string> files;  // oldest first; empty: the configured log and its rotated copies
    ReportOptions options;
    ReportFormat format = ReportFormat::Text;
    std::string output;  // empty or "-": standard output
    // Threads that read the log: 1, 2, or 0 for 2 when the input is large
    // and the load average leaves a processor idle.
    unsigned threads = 0;
};

// "text", "json" or "html"; false for anything else.
bool parseReportFormat(std::string_view text, ReportFormat *format);
// A time of --since or --until: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" (or a
// space for the T) in the host's zone, either with a "Z" for UTC, or
// "@SECONDS" since the epoch. False when it is none of those or names a
// day its month lacks.
bool parseReportTime(std::string_view text, std::int64_t *second);

// The event log path's files, oldest first: the rotated copies path.N or
// path.N.gz from the highest N present down to 1, then path itself (those
// that exist).
std::vector<std::string> rotatedFiles(const std::string &path);

// The whole run; messages on errFd, among them one line for each
// --container text that named no container read. Returns the exit status:
// 0 done, 1 a file could not be read, the output not written, or no
// --container text named a container.
int runReport(const Config &config, const ReportRequest &request, int errFd);

}  // namespace vrex
