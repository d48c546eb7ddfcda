// Where the follower's lines go: the converter, then the writer.
//
// After a crash it first replays: the converter's duplicate cache is the one
// saved with the position, so the lines after it are decided as the crashed
// run decided them, and an event the output already holds (written by the
// crashed run after its last save, in whatever time zone) is not written
// again. The first event
// the output does not hold ends the replay; from there on the start is an
// ordinary one (the cache starts empty). The repeats counted and not yet
// written in a repeats record are saved with the position too: the replay
// counts those it meets again and takes off what the crashed run wrote,
// so that each count is written once.
//
// In the JSON format each record is written with its place: "seq" grows by
// one with every record written, and is saved with the position, at a clean
// stop too; after a crash the replay takes it on past the last record the
// killed run wrote. "stream" is drawn when no saved state holds one.
//
// An event that cannot be written (a full disk) is not dropped: the line
// waits, and is retried after a growing pause, until it is written or the
// daemon stops (the line is then read again by the next run).
#pragma once

#include "base/logger.h"
#include "identity/event_counts.h"
#include "identity/would_deny_items.h"
#include "convert/log_converter.h"
#include "follow/line_consumer.h"
#include "write/container_names.h"
#include "write/epoch_sealer.h"
#include "write/log_writer.h"
#include "write/output_replay.h"
#include "write/replay_state.h"
#include "sysutil/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vrex {

class EventSink final : public LineConsumer {
public:
    struct Counters {
        std::atomic<std::uint64_t> written{0};
        std::atomic<std::uint64_t> duplicates{0};
        // Events converted again after a crash and found in the output.
        std::atomic<std::uint64_t> alreadyWritten{0};
        // By event kind (exectl, filectl, netctl) and status (enforcing,
        // permissive), as numbered in LogConverter::ParseResult less one.
        std::atomic<std::uint64_t> writtenByKind[3][2] = {};
        // Attempts at a write that failed and were made again.
        std::atomic<std::uint64_t> writeRetries{0};
        // Events written without their container's names because the
        // runtime's answer was late, failed or not asked for (back-off).
        std::atomic<std::uint64_t> namesMissed{0};
        // The audit time of the last event written, in milliseconds.
        std::atomic<std::int64_t> lastEventMs{0};
        std::atomic<bool> anyEvent{false};
        SkipCounts skipped;
    };
    enum class Reopen { Done, Failed, Deferred };

    // The converter, the writer, the logger and time outlive the sink. Time
    // decides when a seal is due (the sealer's epochs are due on it too) and
    // measures an outage of the event log.
    EventSink(Logger &logger, LogConverter &converter, LogWriter &writer, std::string outputLog,
              const sys::SteadyTime &time = sys::realSteadyTime());

    // The follower whose lines the sink takes: it waits between two
    // attempts at a write, and saves the position before a line that
    // writes to a reopened event log. Without one, a write that fails
    // gives the line back at once.
    void setFollower(FollowerControl &follower) { follower_ = &follower; }

    // The container's names in the JSON events, asked for once per event
    // written; before the first line. They outlive the sink.
    void setNames(ContainerNames &names) {
        names_ = &names;
        converter_.setEventNames(&names);
    }

    // The would-deny items each permissive event converted adds to (written
    // or found written by a replay); before the first line.
    void setWouldDenyItems(WouldDenyItems &items) { wouldDeny_ = &items; }

    // Seals the JSON records epoch by epoch: before the first line, and
    // before any other thread uses the sink. The seal hooks itself into the
    // writer's reopens: an epoch is sealed in the file it was written to.
    void setSealer(std::unique_ptr<EpochSealer> sealer);
    // Any thread: when the open epoch is due to be sealed, and a descriptor
    // that becomes readable when an epoch opens (-1 without a seal).
    std::optional<sys::SteadyTime::time_point> sealDue() const;
    int sealWakeFd() const { return sealer_ ? sealer_->wakeFd() : -1; }
    // Any thread: seals the open epoch when it is due; false when the
    // monitor thread was writing (try again soon) or the seal could not be
    // written (it is tried again at the next line and the next call).
    bool sealIfDue();

    // Before the first line: the state saved with the trusted position, and
    // the numbering saved with it (none from the previous version: a new
    // stream then starts at 1); left: where the output ended at a clean
    // stop. An output found shorter than either says was cut back while
    // stopped: a WARN, and a truncation of the writer's; the numbering goes
    // on past the records cut.
    void resume(const std::optional<RecordPlace> &place, const ReplayState *state,
                const std::optional<OutputMark> &left = std::nullopt);
    // The same for a replay state alone, as the previous version saved it.
    void resume(const ReplayState &state) { resume(std::nullopt, &state); }
    // The same from its text, as the follower hands it back; a text that
    // is not a state this program writes is ignored with a WARN (the lines
    // after the position are then converted as after a clean stop).
    void resume(std::string_view savedText) override;

    // On the monitor thread, for every line; false when the line's event
    // could not be written before the daemon was asked to stop.
    bool take(std::string_view line) override;
    // On the monitor thread, for a line too long to be kept: counted when
    // its start (head) is that of a container record.
    void takeOverlong(std::string_view head) override;
    // Any thread: writes one repeats record per container, kind and status
    // that had repeats since the last (the JSON format only, and not while
    // a replay after a crash is under way); false when a write failed or
    // the monitor thread was writing (the counts it held are kept for the
    // next).
    bool writeRepeats();
    // On the monitor thread, between two lines: what the position saved now
    // needs for a replay, with the repeats counted and not yet written
    // (nothing at a clean stop, which writes those counts, unless a replay
    // that the output still holds events for is under way or some could
    // not be written; nothing when the output cannot be read back for its
    // fingerprint).
    SinkState checkpointState(bool final);
    // Its replay state alone.
    std::optional<ReplayState> checkpoint(bool final) { return checkpointState(final).replay; }
    // The same as the text the follower saves with its position; "" for
    // nothing.
    std::string checkpointText(bool final) override;

    // Any thread.
    bool makeDurable(std::string *error) override { return writer_.sync(error); }
    // Reopens the event log at its name (SIGHUP). While a line is being
    // taken, the monitor thread reopens it instead before the next line
    // (Deferred). Either way the position is saved, naming the new file,
    // before any event is written to it: a mark that lagged two rotations
    // behind would name a file compressed meanwhile, and a replay could
    // not find what the killed run had written.
    Reopen reopen();
    // Any thread, between lines: follows the event log when it was cut back
    // or rotated, as the next event would (so that a cut is reported while
    // no event comes). False when the monitor thread was taking a line.
    bool checkOutput();
    // Syncs and closes the event log.
    void close();

    const Counters &counters() const { return counters_; }
    // Times the event log was found cut back; any thread.
    std::uint64_t outputTruncations() const { return writer_.truncations(); }
    // The place of the next JSON record; any thread.
    RecordPlace place() {
        std::lock_guard lock(writerMutex_);
        return place_;
    }

private:
    // The replay's verdict on event_: true when the output holds it.
    bool alreadyWritten();
    void endReplay();
    // Moves the place past the last complete record the event log holds,
    // when it is of this stream: what was written after the state was saved
    // (by a killed run) is not numbered again, whether or not a replay finds
    // it. writerMutex_ held.
    void followWrittenTail();
    // Writes event_, waiting out a failure; false when stopped meanwhile.
    // followed: followOutput() just looked at the event log's path.
    bool write(bool followed);
    bool tryWrite(bool followed);
    // Has the writer finish an unfinished line, and seal the epoch, before
    // it leaves a file.
    void hookReopens();
    // Begins the seal, at the first record or seal (writerMutex_ held):
    // after a crash this seals what the killed run left unsealed, before
    // anything new is written. False when the seal cannot begin.
    bool beginSeal();
    // Writes the seal of the open epoch, when one is open (writerMutex_
    // held); false when it could not be written.
    bool writeSeal();
    // What a line of the event log is, for what follows its write.
    enum class Kind { Event, Repeats, Seal };
    // Writes a JSON record with the next place (a line as it is), writerMutex_
    // held; the place moves on once it is written.
    bool writeRecord(const std::string &record, bool followed, Kind kind);
    // Writes a line, the unfinished one first (writerMutex_ held); a line
    // part of which reached the file becomes the unfinished one.
    bool emit(const std::string &line, bool followed, Kind kind);
    // Finishes the unfinished line; false when it still cannot be written.
    bool settlePending();
    // What follows a line's write: the place moves on, the seal takes it in.
    void written(const std::string &line, Kind kind);
    // Before a line that may give an event: follows the event log to the
    // file at its name (and makes a reopen asked for by SIGHUP), then, when
    // the file written to is another than at the last such save, saves the
    // position before the line. False when no file could be opened.
    bool followOutput();

    void log(Logger::Level level, const std::string &message) { logger_.log(level, message); }

    Logger &logger_;
    LogConverter &converter_;
    LogWriter &writer_;
    const std::string outputLog_;
    const sys::SteadyTime *time_;
    FollowerControl *follower_ = nullptr;
    ContainerNames *names_ = nullptr;
    WouldDenyItems *wouldDeny_ = nullptr;
    // Held around each write and the reopen on SIGHUP, so that the main
    // thread never reopens the writer while the monitor thread uses it.
    std::mutex writerMutex_;
    // Held by the monitor thread while it takes a line: the main thread
    // reopens the event log only between lines, else it leaves the reopen
    // to the monitor thread (reopenAsked_).
    std::mutex lineMutex_;
    std::atomic<bool> reopenAsked_{false};
    // writer_.opens() when the position was last saved for a reopen.
    std::uint64_t savedOpens_ = 0;
    Counters counters_;

    // Read by writeRepeats on any thread; changed by the monitor thread.
    std::atomic<bool> replaying_{false};
    // The replay counts the repeats it meets and takes off them what the
    // killed run wrote (the state saved the counts).
    bool replayCounts_ = false;
    OutputReplay replay_;
    // A write failure is under way since this time.
    bool outage_ = false;
    sys::SteadyTime::time_point outageStart_{};

    // The counts not yet written, for saving, with those of a repeats
    // record left unfinished; writerMutex_ held.
    std::vector<RepeatTally::Entry> peekRepeats();
    // Counts the repeat that parsed_ was.
    void countRepeat();
    // Writes the counts as repeats records, writerMutex_ held; false when a
    // write failed (the counts not written are kept).
    bool writeTally();

    LogConverter::ParseResult parsed_;
    std::string event_;
    // The event in the other renderings, for the replay's comparison.
    std::string fields_;
    std::string json_;
    RepeatTally repeats_;
    // The JSON records' numbering, under writerMutex_.
    RecordPlace place_{newStreamId(), 1};
    std::string placed_;
    // Under writerMutex_ once set.
    std::unique_ptr<EpochSealer> sealer_;
    bool sealBroken_ = false;
    // A line part of which is in the file (a write that failed part way on
    // a full disk): nothing else is written before it is finished, so that
    // the file is never cut back under a reader that follows it. Under
    // writerMutex_.
    struct Pending {
        std::string line;
        Kind kind;
        // A repeats record's counts.
        std::optional<RepeatTally::Entry> counts = std::nullopt;
    };
    std::optional<Pending> pending_;
    // The event being written was finished by another writer's settling.
    bool eventSettled_ = false;
    // The last event could not be written before the stop (monitor thread).
    bool unwritten_ = false;
};

// Adds a permissive event's item to items (other events have none);
// lineFormat: the event was read without its details (operation and
// program). It lives here, above both the items and the renderer's walk over
// a record's details, which gives the program.
void addWouldDeny(WouldDenyItems &items, const ParsedRecord &event, bool lineFormat, std::string_view name);

}  // namespace vrex
