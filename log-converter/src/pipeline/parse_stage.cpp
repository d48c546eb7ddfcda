/*
 * Runs the first thread's half of the two-thread conversion. Lines from splitter_ are copied into
 * the current batch's text, or into longLine_ when they are longer than a batch, and parsed there
 * when the batch is marked parsed. Full batches are posted through ring_ to the second stage. Log
 * entries from parsing go to the current batch's entries vector while a batch is open, and to
 * unplaced_ otherwise. Each item records how many entries came before it, so the second stage can
 * interleave them.
 */
#include "pipeline/parse_stage.h"

#include <utility>

namespace vrex {

namespace {

// The logger, holding its entries in into before anything logs to it.
Logger &holding(Logger &logger, std::vector<Logger::Entry> *into) {
    // Called in converter_'s initializer: logger_ is declared before converter_, so it is already
    // built and holds anything the converter logs while it starts.
    logger.holdEntries(into);
    return logger;
}

}  // namespace

LineParser::LineParser(const LogConverter &decider, Logger &logger) : converter_(holding(logger_, &unplaced_)) {
    logger_.setDebugMode(logger.isDebugEnabled());
    converter_.parseFor(decider);
}

void ParsedLines::clear() {
    items.clear();
    entries.clear();
    text.clear();
    longLine = nullptr;
    parsed = false;
    last = false;
    shrank = false;
    readError = 0;
    failure.clear();
}

bool ParseStage::room(std::size_t size) {
    // A batch is posted once it has kBatchLines items or the next line would outgrow the text's
    // reserved capacity, so text never reallocates under the views already taken. For example, a
    // line of 20 KiB arriving at 500 KiB of 512 KiB posts the batch. The entries target is
    // switched first, so nothing logs into a posted batch.
    if (batch_ && !batch_->items.empty() &&
        (batch_->items.size() >= kBatchLines || batch_->text.size() + size > batch_->text.capacity())) {
        parser_.holdEntries(&unplaced_);
        ring_.post(std::exchange(batch_, nullptr));
    }
    if (!batch_) {
        if (stopped_ || !(batch_ = ring_.takeFree())) {
            stopped_ = true;
            return false;
        }
        batch_->clear();
        // Parsed here while the second stage has batches waiting; when it
        // has none, it would wait for this one: it parses the lines itself.
        batch_->parsed = ring_.waiting() > 0;
        parser_.holdEntries(&batch_->entries);
    }
    // Reserved while the batch is empty: the views of its lines stay valid.
    if (batch_->text.capacity() < kBatchBytes)
        batch_->text.reserve(kBatchBytes);
    return true;
}

bool ParseStage::roomForLong() {
    // Every batch given back: none views longLine_ any more.
    if (batch_ && !batch_->items.empty()) {
        parser_.holdEntries(&unplaced_);
        ring_.post(std::exchange(batch_, nullptr));
    }
    // A current batch that is still empty is counted as held, so the wait is for every other batch
    // to come back.
    if (stopped_ || !ring_.waitAllFree(batch_ ? 1 : 0)) {
        stopped_ = true;
        return false;
    }
    return room(0);
}

void ParseStage::addLine(std::string_view line) {
    const bool isLong = line.size() > kBatchBytes;
    if (!(isLong ? roomForLong() : room(line.size())))
        return;
    ParsedLines &b = *batch_;
    std::string_view kept;
    std::size_t at = 0;
    if (isLong) {
        longLine_.assign(line);
        b.longLine = &longLine_;
        kept = longLine_;
    } else {
        at = b.text.size();
        b.text.append(line);
        kept = std::string_view(b.text.data() + at, line.size());
    }
    const std::size_t i = b.items.size();
    if (b.parsed) {
        // results is only ever grown, so storage left from an earlier batch is reused.
        if (b.results.size() <= i)
            b.results.resize(i + 1);  // overlong lines have none
        parser_.converter().parseLineInto(kept, b.results[i]);
    }
    // entriesEnd is taken after the parse, so the entries logged while parsing this line fall
    // before its mark.
    b.items.push_back({false, false, static_cast<std::uint32_t>(b.entries.size()), at, line.size(), isLong});
}

void ParseStage::addOverlong(std::string_view head) {
    if (!room(0))
        return;
    const bool containerHead = parser_.converter().isContainerRecordHead(head);
    // An overlong line keeps none of its bytes, only whether its head starts a container record.
    batch_->items.push_back({true, containerHead, static_cast<std::uint32_t>(batch_->entries.size()), 0, 0, false});
}

bool ParseStage::feed(std::string_view data) {
    splitter_.feed(
        data, [this](std::string_view line) { addLine(line); }, [this](std::string_view head) { addOverlong(head); });
    // Stopping shows up here as soon as any room() call fails to get a batch.
    return !stopped_;
}

void ParseStage::finishLines() {
    splitter_.finish([this](std::string_view line) { addLine(line); });
}

void ParseStage::end(bool shrank, int readError, const std::string &failure) {
    // room(0) also opens a fresh batch when none is current, so the end is always posted, even
    // with no lines.
    if (!room(0))
        return;
    batch_->last = true;
    batch_->shrank = shrank;
    batch_->readError = readError;
    batch_->failure = failure;
    parser_.holdEntries(&unplaced_);
    ring_.post(std::exchange(batch_, nullptr));
}

}  // namespace vrex
