// --report's reading of the event log: lines of either format, split out
// of the bytes of one file after another, into the tally.
#pragma once

#include "report/report_tally.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

// The longest line read: the writer writes none longer (the converter
// takes audit lines of at most 10 MiB); the rest of a longer one is
// skipped and it counts as unread.
inline constexpr std::size_t kReportLineLimit = 16u << 20;

class ReportReader {
public:
    explicit ReportReader(ReportTally &tally) : tally_(tally) {}

    // A file starts: its modification time gives the line format's times,
    // which have no year, their year.
    void beginFile(std::int64_t modified);
    void feed(std::string_view bytes);
    // The file's last line, when it has no newline, is read too.
    void endFile();

    enum class LineKind { Event, Repeats, Seal, Unread };
    // One line without its newline, into the tally.
    LineKind readLine(std::string_view line);

private:
    std::int64_t lineSecondOffset(std::string_view line);

    ReportTally &tally_;
    std::int64_t modified_ = 0;
    std::string partial_;
    bool skipping_ = false;  // inside a line past the limit
    EventIdentity identity_;
    EventDetails details_;
    RepeatTally::Entry repeats_;
    JsonPlace place_;
    // The host zone's offset for the minute of the last line-format time
    // read, which the lines of a minute share.
    std::string offsetMinute_;
    std::int64_t offset_ = 0;
};

}  // namespace vrex
