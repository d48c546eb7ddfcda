// --report's reading: the event log's files opened before any is read, then
// read from their start into one tally, by one thread or by two that each
// tally their share of the containers.
#pragma once

#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"
#include "report/report_tally.h"

#include "sysutil/result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vrex {

struct ReportInputs {
    struct File {
        sys::UniqueFd fd;
        std::int64_t modified = 0;
    };
    std::vector<std::string> paths;  // oldest first
    std::vector<File> files;         // open, one for each path
    std::uint64_t total = 0;         // their sizes together
};

// Opens every path: "cannot open <path>: <error>" for the first that fails.
sys::Result<ReportInputs> openReportInputs(std::vector<std::string> paths);

// Reads every file from its start into a tally; progress on errFd (when a
// terminal), with the problems of a damaged compressed file. threads: 1, 2,
// or 0 for 2 when the input is large and the load average leaves a
// processor idle. Fails with "cannot read <path>: <error>" or "cannot
// report: <why>".
sys::Result<std::unique_ptr<ReportTally>> tallyReport(ReportInputs &inputs, const ReportOptions &options,
                                                      unsigned threads, int errFd);

}  // namespace vrex
