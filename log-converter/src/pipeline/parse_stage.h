// The first of the two stages of a conversion on two threads: cuts the input
// into lines and parses them into batches, which the second stage (the
// thread that owns the converter's repeat cache and the writer) takes in
// order to decide repeats, render and write. A batch begun while the second
// stage has none waiting is left to it to parse as well, so that the work
// is shared however it falls between parsing and writing. What the parsing logs is held
// in the batch, beside the line it belongs to, so that the second stage
// logs it in the place the one-thread conversion would have.
#pragma once

#include "base/logger.h"
#include "convert/log_converter.h"
#include "follow/line_splitter.h"
#include "pipeline/batch_ring.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

// Parses lines for a converter that decides and renders them elsewhere
// (LogConverter::parseFor), holding what it logs.
class LineParser {
public:
    LineParser(const LogConverter &decider, Logger &logger);
    // Entries logged from now on go to into (never nullptr).
    void holdEntries(std::vector<Logger::Entry> *into) { logger_.holdEntries(into); }
    LogConverter &converter() { return converter_; }

    LineParser(const LineParser &) = delete;
    LineParser &operator=(const LineParser &) = delete;

private:
    std::vector<Logger::Entry> unplaced_;  // the converter's start
    Logger logger_;
    LogConverter converter_;
};

// Lines cut by the first stage, in their order, parsed there or (when the
// second stage had nothing else to do) left to the second stage to parse.
struct ParsedLines {
    struct Item {
        bool overlong;       // a line over the limit, dropped
        bool containerHead;  // an overlong line begins as a container record
        // entries[before this item's, entriesEnd) were logged while it was
        // parsed: they are logged before its event.
        std::uint32_t entriesEnd;
        std::size_t offset;  // the line in text (or in *longLine)
        std::size_t length;
        bool isLong;  // held in *longLine
    };
    std::vector<Item> items;
    bool parsed = false;  // results hold the lines' parse
    // results[i] is items[i]'s (for a line that is not overlong); kept from
    // batch to batch so that their storage is reused.
    std::vector<LogConverter::ParseResult> results;
    std::vector<Logger::Entry> entries;
    // The lines' bytes, which the results view; a line longer than a batch
    // is held in *longLine instead, one such line in flight at a time.
    std::string text;
    const std::string *longLine = nullptr;

    // Set on the input's last batch: how the input ended.
    bool last = false;
    bool shrank = false;  // the file was cut shorter while it was read
    int readError = 0;    // errno of a failed read
    std::string failure;  // what stopped the first stage otherwise

    void clear();
};

using ParsedRing = BatchRing<ParsedLines>;

class ParseStage {
public:
    // Batches in flight between the stages, and a batch's size.
    static constexpr std::size_t kBatches = 8;
    static constexpr std::size_t kBatchLines = 2048;
    static constexpr std::size_t kBatchBytes = 512u << 10;

    // Parses as decider does; entries at DEBUG are kept when logger keeps them.
    ParseStage(const LogConverter &decider, Logger &logger, ParsedRing &ring) : ring_(ring), parser_(decider, logger) {}

    // The lines data completes, parsed into batches; false once the second
    // stage has stopped (nothing more is wanted).
    bool feed(std::string_view data);
    // The unterminated tail as a last line.
    void finishLines();
    // Forgets the unterminated tail.
    void resetLines() { splitter_.reset(); }
    // Posts what is parsed, as the last batch, with how the input ended.
    void end(bool shrank, int readError, const std::string &failure);
    bool stopped() const { return stopped_; }

    ParseStage(const ParseStage &) = delete;
    ParseStage &operator=(const ParseStage &) = delete;

private:
    // A batch with room for a line of size bytes (posting the current one
    // when it is full); false once stopped.
    bool room(std::size_t size);
    // Room for a line over kBatchBytes: longLine_ free.
    bool roomForLong();
    void addLine(std::string_view line);
    void addOverlong(std::string_view head);

    ParsedRing &ring_;
    ParsedLines *batch_ = nullptr;
    bool stopped_ = false;
    std::vector<Logger::Entry> unplaced_;  // entries between batches (none)
    // The line over kBatchBytes in flight (its memory kept for the next).
    std::string longLine_;
    LineParser parser_;
    LineSplitter splitter_;
};

}  // namespace vrex
