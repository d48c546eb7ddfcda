// The seam between the follower and what takes its lines (the daemon's
// event sink): what the follower asks of the consumer, and what the
// consumer may ask of the follower while it takes a line. The follower
// knows the consumer only through this header; the program wires the two.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vrex {

// The follower as the consumer sees it.
class FollowerControl {
public:
    // Inside take(): waits for the given time, or less when the follower is
    // being stopped; false when it is.
    virtual bool pause(std::chrono::milliseconds duration) const = 0;
    // Inside take(), before the line changes anything a checkpoint holds:
    // saves the position at the start of the line being taken, with the
    // checkpoint as it is now, and returns once it is saved (the output made
    // durable first). True when saved, or when no position is kept.
    virtual bool saveBeforeLine() = 0;

protected:
    ~FollowerControl() = default;
};

// What the follower hands its lines to, on its monitor thread (makeDurable
// aside). Only take must be given: by default a consumer keeps no state
// with the position, and its output is always durable.
class LineConsumer {
public:
    // Every complete line, in order. False when the line could not be taken:
    // it is kept for a later run (the saved position stays before it) and
    // no further line is handed on. Only while the follower is stopping
    // (see FollowerControl::pause) does a consumer give up.
    virtual bool take(std::string_view line) = 0;
    // A line too long to be kept, by its first bytes (head).
    virtual void takeOverlong(std::string_view head) { (void)head; }
    // With each position saved, between two lines: what the consumer needs,
    // after a crash, to decide the lines after it again as it did, and what
    // it keeps across any restart, as text of its own (whole lines, each
    // ending in a newline); "" for nothing.
    // final: the position of a clean stop.
    virtual std::string checkpointText(bool final) {
        (void)final;
        return {};
    }
    // Off the monitor thread, before the position file is replaced: makes
    // the output durable up to the position handed over. False (with the
    // reason) keeps the old position.
    virtual bool makeDurable(std::string *error) {
        (void)error;
        return true;
    }
    // At the start, before any line, when the saved position was trusted
    // and carries a state: that state, as checkpointText gave it.
    virtual void resume(std::string_view savedText) { (void)savedText; }

protected:
    ~LineConsumer() = default;
};

}  // namespace vrex
