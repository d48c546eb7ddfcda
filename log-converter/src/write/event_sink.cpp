#include "write/event_sink.h"

#include "render/detail_fields.h"
#include "render/json_record.h"
#include "render/event_json.h"
#include "base/logger.h"
#include "record/audit_record.h"
#include "seal/seal_mac.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vrex {

void addWouldDeny(WouldDenyItems &items, const ParsedRecord &event, bool lineFormat, std::string_view name) {
    if (event.statusType != 2)
        return;
    WouldDenyItems::Item item;
    item.control = event.eventType;
    item.path = event.path;
    if (!lineFormat) {
        item.operation = event.operation;
        // The program as its field stands in the record (quoted or in
        // hexadecimal): the same program gives the same text.
        DetailFields fields;
        fields.scan(event.record, false);
        if (const std::size_t at = fields.at(DetailFields::Exe); at != std::string_view::npos) {
            bool quoted = false;
            item.program = fieldValueAt(event.record, at + 4, &quoted);
        }
    }
    items.add(event.containerId, name, item, event.epochMilliseconds());
}

namespace {

// The pause between two attempts at a write that failed doubles from the
// first to the longest, so that a full disk costs little and writing
// resumes soon after room is made.
constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLongestRetry{2000};

}  // namespace

EventSink::EventSink(Logger &logger, LogConverter &converter, LogWriter &writer, std::string outputLog,
                     const sys::SteadyTime &time)
    : logger_(logger), converter_(converter), writer_(writer), outputLog_(std::move(outputLog)), time_(&time),
      savedOpens_(writer.opens()) {
    hookReopens();
}

bool EventSink::take(std::string_view line) {
    std::lock_guard hold(lineMutex_);
    if (names_)
        names_->nextEvent();
    converter_.parseLineInto(line, parsed_);
    // Before the duplicate cache takes the line in: a position saved here
    // is the one before the line.
    const bool followed = parsed_.valid && followOutput();
    if (!converter_.convertInto(parsed_, event_)) {
        // A valid record that renders nothing was a repeat.
        if (parsed_.valid)
            countRepeat();
        else if (parsed_.skip != SkipReason::None)
            counters_.skipped.add(parsed_.skip);
        return true;
    }
    if (wouldDeny_)
        addWouldDeny(*wouldDeny_, parsed_, converter_.outputFormat() == OutputFormat::Line,
                     names_ ? names_->name() : std::string_view());
    if (replaying_.load(std::memory_order_relaxed) && alreadyWritten()) {
        counters_.alreadyWritten.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return write(followed);
}

bool EventSink::followOutput() {
    bool open;
    {
        std::lock_guard lock(writerMutex_);
        if (reopenAsked_.exchange(false)) {
            open = writer_.openFile(true);
            if (open)
                log(Logger::INFO, "Reopened the output log, as SIGHUP asked");
            else
                log(Logger::ERROR, "Cannot reopen the output log; the next event retries it");
        } else {
            open = writer_.followPath();
        }
    }
    const std::uint64_t opens = writer_.opens();
    if (open && opens != savedOpens_ && follower_) {
        savedOpens_ = opens;
        // A failure is reported by the saver; the event is written anyway.
        follower_->saveBeforeLine();
    }
    return open;
}

void EventSink::countRepeat() {
    counters_.duplicates.fetch_add(1, std::memory_order_relaxed);
    if (converter_.outputFormat() == OutputFormat::Json &&
        (replayCounts_ || !replaying_.load(std::memory_order_relaxed)))
        repeats_.add(parsed_.containerId, parsed_.eventType, parsed_.statusType, parsed_.epochMilliseconds());
}

void EventSink::takeOverlong(std::string_view head) {
    if (converter_.isContainerRecordHead(head))
        counters_.skipped.add(SkipReason::LineTooLong);
}

bool EventSink::writeRepeats() {
    if (converter_.outputFormat() != OutputFormat::Json)
        return true;
    // Not waiting for the monitor thread: a write of its that hangs
    // (stalled storage, a FIFO nobody reads) must not keep the caller, the
    // thread that handles the stop signal, from handling it. The counts wait
    // for the next time. Held throughout, so that a position is saved with
    // the counts before the records or after them, never in between.
    std::unique_lock lock(writerMutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    // While replaying, the counts may hold some that the killed run wrote
    // after the position: they are known once the replay has passed them.
    if (replaying_.load(std::memory_order_acquire))
        return true;
    return writeTally();
}

bool EventSink::writeTally() {
    std::vector<RepeatTally::Entry> entries = repeats_.take();
    std::string record;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RepeatTally::Entry &e = entries[i];
        record.clear();
        appendRepeatsRecord(&record, converter_.hostJson(), e.overflow ? nullptr : &e.containerId, e.eventType,
                            e.statusType, e.count, e.fromMs, e.toMs);
        if (!writeRecord(record, false, Kind::Repeats)) {
            // A record part of which reached the file is finished later, its
            // counts with it; the others are counted again.
            const bool unfinished = pending_ && pending_->kind == Kind::Repeats && pending_->line == placed_;
            if (unfinished)
                pending_->counts = e;
            repeats_.giveBack({entries.begin() + static_cast<std::ptrdiff_t>(i + (unfinished ? 1 : 0)), entries.end()});
            return false;
        }
    }
    return true;
}

bool EventSink::writeRecord(const std::string &record, bool followed, Kind kind) {
    const bool json = converter_.outputFormat() == OutputFormat::Json;
    if (sealer_ && !sealer_->begun() && !beginSeal())
        return false;
    if (json)
        placeRecord(&placed_, record, place_.next, place_.stream);
    return emit(json ? placed_ : record, followed, kind);
}

bool EventSink::emit(const std::string &line, bool followed, Kind kind) {
    if (pending_) {
        // The same event again, after its write failed part way: its rest.
        if (pending_->kind == kind && pending_->line == line)
            followed = true;
        else if (!settlePending())
            return false;
    }
    if (!(followed ? writer_.writeLineAsFollowed(line) : writer_.writeLine(line))) {
        if (writer_.owesLine() && !(pending_ && pending_->line == line))
            pending_ = Pending{line, kind};
        return false;
    }
    pending_.reset();
    written(line, kind);
    return true;
}

bool EventSink::settlePending() {
    if (!pending_)
        return true;
    // Written where it was begun; whole to a file opened since.
    if (!writer_.writeLineAsFollowed(pending_->line))
        return false;
    const Pending done = std::move(*pending_);
    pending_.reset();
    written(done.line, done.kind);
    // The monitor thread, retrying that event, finds it written.
    if (done.kind == Kind::Event)
        eventSettled_ = true;
    return true;
}

void EventSink::written(const std::string &line, Kind kind) {
    if (converter_.outputFormat() == OutputFormat::Json)
        ++place_.next;
    if (kind == Kind::Seal) {
        // The seal is on the disk before the key that made it is destroyed.
        std::string why;
        if (!writer_.sync(&why))
            log(Logger::ERROR, "Cannot sync " + outputLog_ + " after a seal: " + why);
        sealer_->sealed(line, writer_);
    } else if (sealer_) {
        sealer_->add(line);
    }
}

void EventSink::setSealer(std::unique_ptr<EpochSealer> sealer) { sealer_ = std::move(sealer); }

void EventSink::hookReopens() {
    // An unfinished line is finished in the file the writer leaves. The
    // epoch open then is sealed as the first record of the file it opens:
    // a log shipper follows the event log by its name and stops reading a
    // rotated file once it has read it to its end, so a seal written there
    // after the rename would never reach the collector. The seal covers the
    // records by their text, not by their file, so the files read in order
    // still check. The next epoch begins after it. Both run where the
    // reopen runs, under writerMutex_.
    writer_.setReopenHooks([this] { settlePending(); },
                           [this] {
                               if (sealer_ && sealer_->begun()) {
                                   writeSeal();
                                   sealer_->reopened(writer_);
                               }
                           });
}

std::optional<sys::SteadyTime::time_point> EventSink::sealDue() const {
    return sealer_ ? sealer_->due() : std::nullopt;
}

bool EventSink::sealIfDue() {
    if (!sealer_)
        return true;
    sealer_->drainWake();
    std::unique_lock lock(writerMutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    const auto due = sealer_->due();
    if (!due || *due > time_->now())
        return true;
    return writeSeal();
}

bool EventSink::beginSeal() {
    const sys::Status<> begun = sealer_->begin(writer_, outputLog_, place_.stream);
    if (!begun) {
        // Held back like an event on a full disk: nothing is written
        // unsealed while the seal cannot begin.
        if (!sealBroken_)
            log(Logger::ERROR, "Cannot begin sealing the event log: " + begun.error().message() +
                                   "; holding the events back until it can");
        sealBroken_ = true;
        return false;
    }
    sealBroken_ = false;
    // What the killed run left after its last seal is sealed first.
    return writeSeal();
}

bool EventSink::writeSeal() {
    // A record left unfinished goes first: the seal covers it.
    if (!sealer_ || !sealer_->begun() || !settlePending() || !sealer_->pending())
        return sealer_ == nullptr || !pending_;
    return emit(sealer_->sealLine(place_.next), true, Kind::Seal);
}

bool EventSink::tryWrite(bool followed) {
    std::lock_guard lock(writerMutex_);
    if (std::exchange(eventSettled_, false))
        return true;
    return writeRecord(event_, followed, Kind::Event);
}

bool EventSink::write(bool followed) {
    auto pause = kFirstRetry;
    // A retry looks at the path again: the file may be moved away to make
    // room. A reopen then is saved before the next line.
    for (;; followed = false) {
        if (tryWrite(followed)) {
            counters_.written.fetch_add(1, std::memory_order_relaxed);
            counters_.writtenByKind[parsed_.eventType - 1][parsed_.statusType - 1].fetch_add(1,
                                                                                             std::memory_order_relaxed);
            counters_.lastEventMs.store(parsed_.epochMilliseconds(), std::memory_order_relaxed);
            counters_.anyEvent.store(true, std::memory_order_relaxed);
            if (names_ && names_->missed())
                counters_.namesMissed.fetch_add(1, std::memory_order_relaxed);
            if (outage_) {
                outage_ = false;
                auto seconds = std::chrono::duration<double>(time_->now() - outageStart_).count();
                char took[32];
                std::snprintf(took, sizeof took, "%.1f", seconds);
                log(Logger::INFO, "Writing to " + outputLog_ + " works again after " + took +
                                      " s; the events held back are written in order");
            }
            return true;
        }
        if (!outage_) {
            outage_ = true;
            outageStart_ = time_->now();
            log(Logger::WARN, "Cannot write to " + outputLog_ + ": " + writer_.lastError() +
                                  "; holding the events back in the audit log and retrying until it works again");
        }
        if (!follower_ || !follower_->pause(pause)) {
            unwritten_ = true;
            log(Logger::INFO, "Stopping while " + outputLog_ +
                                  " cannot be written: the saved position is that of the last event written");
            return false;
        }
        counters_.writeRetries.fetch_add(1, std::memory_order_relaxed);
        pause = std::min(pause * 2, kLongestRetry);
    }
}

EventSink::Reopen EventSink::reopen() {
    std::unique_lock line(lineMutex_, std::try_to_lock);
    if (!line.owns_lock()) {
        reopenAsked_.store(true);
        return Reopen::Deferred;
    }
    std::lock_guard lock(writerMutex_);
    return writer_.openFile(true) ? Reopen::Done : Reopen::Failed;
}

bool EventSink::checkOutput() {
    std::unique_lock line(lineMutex_, std::try_to_lock);
    if (!line.owns_lock())
        return false;
    std::lock_guard lock(writerMutex_);
    writer_.checkAndReopen();
    return true;
}

void EventSink::close() {
    // A cut since the last event is reported, and the seal goes to the file
    // at the name.
    checkOutput();
    if (sealer_) {
        // Not while a replay has not passed all the output holds: the next
        // run's replay must compare it (and that run seals before writing
        // anew).
        std::lock_guard lock(writerMutex_);
        if ((!replaying_.load() || replay_.exhausted()) && (sealer_->begun() || beginSeal()) && !writeSeal())
            log(Logger::ERROR, "Cannot write the seal of the last epoch to " + outputLog_ + ": " + writer_.lastError() +
                                   "; the next run seals it");
    }
    std::string why;
    if (!writer_.sync(&why))
        log(Logger::ERROR, "Cannot sync " + outputLog_ + ": " + why);
    std::lock_guard lock(writerMutex_);
    writer_.closeFile();
}

}  // namespace vrex
