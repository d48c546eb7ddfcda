// The event sink's crash replay: the resume from the state saved with the
// position, the replay's verdict on each event, and the state saved at each
// checkpoint for the next run's replay.
#include "write/event_sink.h"

#include "render/json_record.h"
#include "render/event_json.h"
#include "seal/seal_mac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vrex {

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
            log(Logger::INFO, "Finishing the unfinished last line of " + outputLog_ +
                                  " left by the last run (at offset " + std::to_string(at.size) + ")");
        else if (writer_.truncateTo(at.device, at.inode, at.size))
            log(Logger::WARN, "Cut off the unfinished last line of " + outputLog_ +
                                  " left by the last run (at offset " + std::to_string(at.size) +
                                  "): no record this run writes finishes it");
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

}  // namespace vrex
