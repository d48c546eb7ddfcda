#include "write/event_sink.h"

#include "render/json_record.h"
#include "render/event_json.h"
#include "base/logger.h"
#include "seal/seal_mac.h"
#include "sysutil/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vrex {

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

void EventSink::resume(const std::optional<RecordPlace> &place, const ReplayState *saved,
                       const std::optional<OutputMark> &left) {
    if (const OutputMark *mark = saved ? &saved->output : left ? &*left : nullptr) {
        std::uint64_t device = 0, inode = 0, size = 0;
        if (writer_.currentFile(&device, &inode, &size) && device == mark->device && inode == mark->inode &&
            size < mark->size && writer_.countCutBack(device, inode, size))
            log(Logger::WARN, outputLog_ + " is " + std::to_string(size) + " bytes, shorter than the " +
                                  std::to_string(mark->size) +
                                  " the last run left it at: it was cut back while the daemon was stopped, and "
                                  "what was cut is gone; the records written from here on are numbered on past it");
    }
    {
        std::lock_guard lock(writerMutex_);
        if (place) {
            place_ = *place;
            followWrittenTail();
        }
    }
    if (!place && converter_.outputFormat() == OutputFormat::Json)
        log(Logger::INFO, "The state saved with the position numbers no records (an older version's): the records "
                          "written from here on are numbered from 1 in a new stream, " +
                              place_.stream);
    if (!saved)
        return;
    const ReplayState &state = *saved;
    // The older forms took their cache digests of another identity (without
    // the kind and status, or of local times): they decide nothing now, and
    // the replay starts with an empty cache.
    if (!state.repeats) {
        converter_.startAfresh();
        log(Logger::INFO, "The duplicate cache saved with the position is of an older form and is not used");
    } else if (!converter_.restoreCache(state.cache)) {
        log(Logger::WARN, "Ignoring the duplicate cache saved with the position: it holds a digest twice");
        return;
    }
    // The counts the killed run had not written at the position are written
    // by this one, with the repeats it meets again in the replay, less what
    // the killed run wrote of them after the position. An older form saved
    // no counts: a repeat met again was counted by the killed run (and
    // written, or lost with it), and is not counted twice.
    replayCounts_ = state.repeats.has_value();
    if (state.repeats && converter_.outputFormat() == OutputFormat::Json)
        repeats_.giveBack(*state.repeats);
    else if (state.repeats && !state.repeats->empty())
        log(Logger::INFO, "The repeats the last run counted are not written: the line format has no repeats records");
    replaying_.store(true);
    // The killed run may have written either format: the replay renders both.
    converter_.setDetails(true);
    // Lines of an older run carry no place: none to follow.
    if (place) {
        std::lock_guard lock(writerMutex_);
        replay_.setPlace(place_);
    }
    const std::string found = replay_.begin(state, outputLog_);
    log(Logger::INFO, "The last run did not stop cleanly: converting the lines after the saved position again, "
                      "with the duplicate cache it had there; " +
                          found);
}

void EventSink::resume(std::string_view savedText) {
    if (std::optional<SinkState> state = parseSinkState(savedText))
        resume(state->place, state->replay ? &*state->replay : nullptr, state->left);
    else
        log(Logger::WARN, "Ignoring the replay state saved with the position: it is not one this program writes; "
                          "the lines after the position are converted as after a clean stop");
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

bool EventSink::alreadyWritten() {
    fields_.clear();
    LogConverter::appendLineFields(parsed_, fields_);
    json_.clear();
    converter_.appendJson(parsed_, json_);
    const OutputReplay::Match match = replay_.compare(identityOf(parsed_), fields_, json_);
    if (replayCounts_)
        for (const RepeatTally::Entry &written : replay_.takePassedRepeats())
            repeats_.subtract(written);
    switch (match) {
    case OutputReplay::Match::Held:
        return true;
    case OutputReplay::Match::Fragment: {
        // The crashed run's write of a line was cut short (a kill, or a full
        // disk at its stop). The start of this event is finished when the
        // event is written now; anything else is cut back.
        const OutputMark &at = replay_.fragmentMark();
        std::lock_guard lock(writerMutex_);
        if (!replay_.fragmentLine().empty() &&
            writer_.adoptUnfinished(at.device, at.inode, at.size, replay_.fragmentLine()))
            log(Logger::INFO, "Finishing the unfinished last line of " + outputLog_ + " left by the last run (at offset " +
                                  std::to_string(at.size) + ")");
        else if (writer_.truncateTo(at.device, at.inode, at.size))
            log(Logger::WARN, "Cut off the unfinished last line of " + outputLog_ + " left by the last run (at offset " +
                                  std::to_string(at.size) + "): no record this run writes finishes it");
        break;
    }
    case OutputReplay::Match::NotHeld:
        break;
    }
    endReplay();
    return false;
}

void EventSink::followWrittenTail() {
    // The last complete line lies within the last this many bytes: longer
    // than the longest line an event renders to, with a line the kill cut
    // short after it.
    constexpr off_t kTail = 512 * 1024;
    sys::UniqueFd fd(::open(outputLog_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;
    const off_t from = std::max<off_t>(0, st.st_size - kTail);
    std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
    const ssize_t n = ::pread(fd.get(), tail.data(), tail.size(), from);
    if (n <= 0)
        return;
    tail.resize(static_cast<std::size_t>(n));
    // A line the kill cut short has no newline: it was not written.
    const std::size_t end = tail.rfind('\n');
    if (end == std::string::npos)
        return;
    const std::size_t before = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
    if (before == std::string::npos && from > 0)
        return;  // the line starts before what was read
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    const std::string_view line = std::string_view(tail).substr(start, end - start);
    EventIdentity identity;
    JsonPlace written;
    if (std::optional<SealRecord> seal = parseSealLine(line)) {
        written.given = true;
        written.seq = seal->seq;
        written.stream = seal->stream;
    } else {
        parseJsonRecord(line, &identity, nullptr, &written);
    }
    if (written.given && written.stream == place_.stream && written.seq < UINT64_MAX)
        place_.next = std::max(place_.next, written.seq + 1);
}

void EventSink::endReplay() {
    {
        std::lock_guard lock(writerMutex_);
        if (replay_.place().stream == place_.stream)
            place_.next = std::max(place_.next, replay_.place().next);
    }
    replaying_.store(false, std::memory_order_release);
    log(Logger::INFO, "Replay after the unclean stop done: " + std::to_string(replay_.heldEvents()) +
                          " events were already in the output log; writing from here on");
    replay_.clear();
    converter_.setDetails(false);
    // From here the run is an ordinary start: the cache starts empty, and
    // this line, the first of it, is decided again by the empty cache.
    converter_.startAfresh();
    converter_.convertInto(parsed_, event_);
}

SinkState EventSink::checkpointState(bool final) {
    const bool json = converter_.outputFormat() == OutputFormat::Json;
    const bool replaying = replaying_.load(std::memory_order_relaxed);
    SinkState saved;
    if (json) {
        // During a replay the records the killed run wrote after the mark
        // are not all passed yet: the place the replay has reached, which
        // the next replay takes on from again, is the one to keep.
        std::lock_guard lock(writerMutex_);
        saved.place = replaying && !replay_.place().stream.empty() ? replay_.place() : place_;
    }
    if (final && !(replaying && !replay_.exhausted())) {
        // A clean stop: the counts are written now, and the position needs
        // no replay state unless some could not be (the place, yes).
        if (json) {
            std::lock_guard lock(writerMutex_);
            writeTally();
            saved.place = place_;
        }
        // A line left unfinished on a full disk is finished by the next
        // run's replay, which needs the state.
        if ((!json || repeats_.empty()) && !writer_.owesLine()) {
            // Where the output ends, for the next start to see a cut.
            std::lock_guard lock(writerMutex_);
            OutputMark left;
            if (writer_.currentFile(&left.device, &left.inode, &left.size))
                saved.left = left;
            return saved;
        }
    }
    ReplayState &state = saved.replay.emplace();
    const auto noReplay = [&saved] {
        saved.replay.reset();
        return saved;
    };
    ContentFingerprint fingerprint;
    // While replaying, the output after the mark is the killed run's, in
    // its UTC offset; after, this run's. The counts go with the mark: a
    // repeats record is written either before the mark taken here or after
    // these counts were.
    if (replaying && replay_.mark(&state.output, &fingerprint)) {
        state.utcOffset = replay_.utcOffset();
        std::lock_guard lock(writerMutex_);
        state.repeats = json ? peekRepeats() : std::vector<RepeatTally::Entry>();
    } else {
        std::lock_guard lock(writerMutex_);
        sys::UniqueFd reader;
        OutputMark &o = state.output;
        // Not readable back (or truncated meanwhile): a replay could not
        // find the events after the mark anyway.
        if (!writer_.currentFile(&o.device, &o.inode, &o.size, &reader) ||
            !takeFingerprint(reader.get(), o.size, &fingerprint))
            return noReplay();
        // Taken with the mark, so that no record is written between them.
        if (json)
            saved.place = place_;
        state.utcOffset = converter_.utcOffset();
        state.repeats = json ? peekRepeats() : std::vector<RepeatTally::Entry>();
    }
    // An offset no zone has would make the whole position unreadable.
    if (*state.utcOffset > kMaxUtcOffset || *state.utcOffset < -kMaxUtcOffset)
        return noReplay();
    for (RepeatTally::Entry &e : *state.repeats) {
        e.fromMs = std::clamp(e.fromMs, -kMaxRepeatMs, kMaxRepeatMs);
        e.toMs = std::clamp(e.toMs, e.fromMs, kMaxRepeatMs);
    }
    state.outputFingerprint = fingerprint;
    // An event given up at a stop was taken into the cache, after the
    // position saved: it is converted again by the next run.
    state.cache = unwritten_ ? converter_.cacheStateWithout(parsed_) : converter_.cacheState();
    return saved;
}

std::vector<RepeatTally::Entry> EventSink::peekRepeats() {
    // A repeats record left unfinished is cut back by a run that does not
    // find it whole: its counts are saved with those not yet written.
    std::optional<RepeatTally::Entry> unfinished;
    if (pending_ && pending_->counts)
        unfinished = pending_->counts;
    if (!unfinished)
        return repeats_.peek(kSavedRepeatsBytes);
    repeats_.giveBack({*unfinished});
    std::vector<RepeatTally::Entry> entries = repeats_.peek(kSavedRepeatsBytes);
    repeats_.subtract(*unfinished);
    return entries;
}

std::string EventSink::checkpointText(bool final) { return formatSinkState(checkpointState(final)); }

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
    // An unfinished line is finished, and the epoch written to a file
    // sealed, in that file before the writer leaves it; the next epoch
    // begins in the file it opens. Both run where the reopen runs, under
    // writerMutex_.
    writer_.setReopenHooks(
        [this] {
            settlePending();
            if (sealer_ && sealer_->begun())
                writeSeal();
        },
        [this] {
            if (sealer_ && sealer_->begun())
                sealer_->reopened(writer_);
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
    std::string error;
    if (!sealer_->begin(writer_, outputLog_, place_.stream, &error)) {
        // Held back like an event on a full disk: nothing is written
        // unsealed while the seal cannot begin.
        if (!sealBroken_)
            log(Logger::ERROR, "Cannot begin sealing the event log: " + error +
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
