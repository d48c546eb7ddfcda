// --report's reading of the event log: lines of either format, split out
// of the bytes of one file after another, read into records that a sink
// takes (the tally, or a test's or fuzzer's own).
#pragma once

#include "report/report_tally.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vrex {

// The longest line read: the writer writes none longer (the converter
// takes audit lines of at most 10 MiB); the rest of a longer one is
// skipped and it counts as unread.
inline constexpr std::size_t kReportLineLimit = 16u << 20;

// One line read.
struct ReportLine {
    // Elsewhere: a line of another share's (see ReportReader::share).
    enum class Kind { Event, Repeats, Seal, Unread, Elsewhere };
    Kind kind = Kind::Unread;
    bool lineFormat = false;  // an event of the line format: no details, no place
    // An event: views of the line, or of the records below when the full
    // reader read it; valid while the sink has it.
    EventView event;
    EventIdentity identity;
    EventDetails details;
    RepeatTally::Entry repeats;
    JsonPlace place;
    // A repeats record's whole line.
    std::string_view text;
    SealView seal;
};

// Into the tally.
void tallyLine(ReportTally &tally, const ReportLine &line);

class ReportReader {
public:
    // Each line read goes to sink, which may take its records' contents
    // (swap them with its own: the reader reuses what it gets back).
    explicit ReportReader(std::function<void(ReportLine &)> sink) : sink_(std::move(sink)) {}
    // Each line read goes into tally.
    explicit ReportReader(ReportTally &tally)
        : sink_([&tally](ReportLine &line) { tallyLine(tally, line); }), tally_(&tally) {}

    // A file starts: its modification time gives the line format's times,
    // which have no year, their year.
    void beginFile(std::int64_t modified);
    void feed(std::string_view bytes);
    // The file's last line, when it has no newline, is read too.
    void endFile();

    // One line without its newline, to the sink; what it was.
    ReportLine::Kind readLine(std::string_view line);

    // Readers of the same bytes, count of them, split the containers among
    // them: this one (index) passes on only the lines of its own share, by
    // a hash of the container's id; lines of no container go to the first.
    void share(unsigned index, unsigned count);

private:
    std::int64_t lineSecondOffset(std::string_view line);
    ReportLine::Kind emit(ReportLine::Kind kind, bool lineFormat = false);
    // An event the full reader read from line, viewed for the sink.
    ReportLine::Kind emitRead(bool lineFormat, std::string_view line);

    bool mine(std::string_view containerId) const;
    // Whole lines, in order.
    void readBatch(const std::string_view *lines, std::size_t n);

    static constexpr std::size_t kBatch = 16;
    EventView batch_[kBatch];
    // The line format's events of a batch: only their identity and what
    // the tally finds ahead is ever set, the rest stays blank.
    EventView lineBatch_[kBatch];
    // The bytes of the escaped strings of each event read the quick way,
    // the batch's and readLine's, which their views lead to.
    std::string batchRooms_[kBatch], lineRoom_;

    std::function<void(ReportLine &)> sink_;
    // The tally, when it is the sink: a batch's events are told to it
    // ahead (prefetch) and then given to it in place, not copied.
    ReportTally *tally_ = nullptr;
    unsigned shareIndex_ = 0, shares_ = 1;
    std::int64_t modified_ = 0;
    std::string partial_;
    bool skipping_ = false;  // inside a line past the limit
    ReportLine line_;
    // The host zone's offset for the minute of the last line-format time
    // read, which the lines of a minute share.
    std::string offsetMinute_;
    std::int64_t offset_ = 0;
};

}  // namespace vrex
