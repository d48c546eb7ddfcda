// The pieces a restart after a crash relies on: the duplicate cache carried
// over, the comparison with what the output already holds, the sink that
// replays and then starts afresh, the writer's sync and cut, the wait
// through a failing output, and the one-instance lock.
#include "audit_lines.h"
#include "record/audit_record.h"
#include "identity/event_identity.h"
#include "render/json_record.h"
#include "write/event_sink.h"
#include "files.h"
#include "program/instance_lock.h"
#include "log_fixture.h"
#include "write/output_replay.h"
#include "follow/position.h"
#include "seal/seal_mac.h"
#include "sysutil/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace vrex::testing {
namespace {

using namespace std::chrono_literals;

std::string pathLine(int n) { return avcLine(kContainerId, "write", "\"/data/p" + std::to_string(n) + "\""); }
std::string pathEvent(int n) { return eventLine(kContainerId, "filectl", "/data/p" + std::to_string(n)); }

OutputMark markOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size)};
}

class RestartTest : public LoggedTest {
protected:
    LogConverter &converter() { return converter_; }
    // The converter's verdict on a line: its event, or "" when nothing.
    std::string decide(const std::string &line) {
        return converter().convertToOutputFormat(converter().parseLine(line));
    }
    std::string out() const { return dir_.file("events.log"); }

    LogConverter converter_{logger_};
};

// ------------------------------------------------------- duplicate cache

// Restored, the cache decides every later line as it did, across the point
// where it empties itself at its limit.
TEST_F(RestartTest, RestoredCacheDecidesLaterLinesExactlyAsBefore) {
    std::mt19937 random(1234);
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i)
        lines.push_back(pathLine(std::uniform_int_distribution<>(0, 1400)(random)));
    for (int i = 0; i < 1200; ++i)
        decide(lines[static_cast<std::size_t>(i)]);
    const DuplicateCacheState saved = converter().cacheState();
    std::vector<std::string> first, again, afresh;
    for (std::size_t i = 1200; i < lines.size(); ++i)
        first.push_back(decide(lines[i]));
    ASSERT_TRUE(converter().restoreCache(saved));
    for (std::size_t i = 1200; i < lines.size(); ++i)
        again.push_back(decide(lines[i]));
    EXPECT_EQ(again, first);
    converter().startAfresh();
    for (std::size_t i = 1200; i < lines.size(); ++i)
        afresh.push_back(decide(lines[i]));
    EXPECT_NE(afresh, first) << "an empty cache decides otherwise, or the test proves nothing";
    EXPECT_NE(converter().cacheState().key, saved.key) << "a fresh start draws a new key";
}

TEST_F(RestartTest, ImpossibleCacheIsRefusedAndTheCurrentOneKept) {
    decide(pathLine(1));
    DuplicateCacheState bad = converter().cacheState();
    ASSERT_EQ(bad.digests.size(), 1u);
    bad.digests.push_back(bad.digests[0]);
    EXPECT_FALSE(converter().restoreCache(bad));
    DuplicateCacheState tooMany = bad;
    tooMany.digests.clear();
    for (std::uint64_t i = 1; i <= kDuplicateCacheLimit + 1; ++i)
        tooMany.digests.push_back({i, i});
    EXPECT_FALSE(converter().restoreCache(tooMany));
    EXPECT_EQ(decide(pathLine(1)), "") << "the cache in place still holds the key";
}

// ------------------------------------------------------ output replay

// What a save at size of the file at path holds for the replay.
ReplayState stateAt(const std::string &path, std::uint64_t size, std::int64_t utcOffset = 0) {
    ReplayState state;
    state.output = markOf(path);
    state.output.size = size;
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(takeFingerprint(fd.get(), size, &state.outputFingerprint.emplace()));
    state.utcOffset = utcOffset;
    return state;
}

class ReplayTest : public RestartTest {
protected:
    // Compares the event of pathLine(n) (or of line) with the output.
    OutputReplay::Match compare(int n) { return compareLine(pathLine(n)); }
    OutputReplay::Match compareLine(const std::string &line) {
        const LogConverter::ParseResult parsed = converter().parseLine(line);
        EXPECT_TRUE(parsed.valid) << line;
        std::string event;
        converter().startAfresh();
        EXPECT_TRUE(converter().convertInto(parsed, event));
        return replay_.compare(identityOf(parsed), std::string_view(event).substr(parsed.timestamp.size()), "");
    }
    static std::string lines(std::initializer_list<int> numbers) {
        std::string text;
        for (int n : numbers)
            text += pathEvent(n) + "\n";
        return text;
    }

    OutputReplay replay_;
};

TEST_F(ReplayTest, ReplayFindsEachEventWhereTheOutputHoldsIt) {
    writeFile(out(), lines({1, 2, 3}));
    const std::uint64_t first = pathEvent(1).size() + 1;
    EXPECT_NE(replay_.begin(stateAt(out(), first), out()).find("after offset " + std::to_string(first)),
              std::string::npos);
    EXPECT_EQ(compare(2), OutputReplay::Match::Held);
    OutputMark now;
    ContentFingerprint fingerprint;
    ASSERT_TRUE(replay_.mark(&now, &fingerprint));
    EXPECT_EQ(now.size, 2 * first);
    EXPECT_EQ(fingerprint, *stateAt(out(), 2 * first).outputFingerprint);
    EXPECT_FALSE(replay_.exhausted());
    EXPECT_EQ(compare(3), OutputReplay::Match::Held);
    EXPECT_TRUE(replay_.exhausted());
    EXPECT_EQ(compare(4), OutputReplay::Match::NotHeld);
    EXPECT_EQ(replay_.heldEvents(), 2u);

    // An event that differs from the line in one part (path, status, second)
    // is not it.
    for (const std::string &other : {pathLine(22), avcLine(kContainerId, "write", "\"/data/p2\"", "detected"),
                                     avcLine(kContainerId, "write", "\"/data/p2\"", "denied", "1796638781.5")}) {
        replay_.begin(stateAt(out(), first), out());
        EXPECT_EQ(compareLine(other), OutputReplay::Match::NotHeld) << other;
    }
}

// The format may change between two runs: a replay finds events in either,
// passes over repeats records, and knows a JSON object cut short, a repeats
// record too.
TEST_F(ReplayTest, ReplayReadsEitherFormatAndPassesOverRepeatsRecords) {
    converter().setOutputFormat(OutputFormat::Json, "h");
    const auto json = [this](int n) {
        std::string out;
        converter().startAfresh();
        EXPECT_TRUE(converter().convertInto(converter().parseLine(pathLine(n)), out));
        return out;
    };
    const std::string repeats = "{\"record\":\"repeats\",\"host\":\"h\",\"container_id\":null,\"count\":3,"
                                "\"from\":\"2026-12-07T10:19:40.000Z\",\"to\":\"2026-12-07T10:19:40.000Z\"}";
    const std::string cut = json(5).substr(0, 40);
    writeFile(out(), lines({1, 2}) + json(3) + "\n" + repeats + "\n" + json(4) + "\n" + cut);
    const auto compareJson = [this](int n) {
        const std::string line = pathLine(n);  // the parsed record views it
        const LogConverter::ParseResult parsed = converter().parseLine(line);
        std::string fields, object;
        LogConverter::appendLineFields(parsed, fields);
        converter().appendJson(parsed, object);
        return replay_.compare(identityOf(parsed), fields, object);
    };
    replay_.begin(stateAt(out(), pathEvent(1).size() + 1), out());
    for (int n : {2, 3, 4})
        EXPECT_EQ(compareJson(n), OutputReplay::Match::Held) << n;
    EXPECT_EQ(compareJson(5), OutputReplay::Match::Fragment);
    replay_.begin(stateAt(out(), pathEvent(1).size() + 1), out());
    EXPECT_EQ(compareJson(3), OutputReplay::Match::NotHeld) << "not the event at the cursor";
    writeFile(out(), lines({1}) + repeats.substr(0, 60));
    replay_.begin(stateAt(out(), pathEvent(1).size() + 1), out());
    EXPECT_EQ(compareJson(2), OutputReplay::Match::Fragment) << "a repeats record cut short";
}

// The longest event a container can make, every value at its limit and
// every byte escaped, is still read back whole as the event it is.
TEST_F(ReplayTest, TheLongestJsonEventIsReadBackWhole) {
    converter().setOutputFormat(OutputFormat::Json, "h");
    std::string hex;
    for (std::size_t i = 0; i < kMaxValueBytes; ++i)
        hex += "01";
    // A network event: its connection's five values too, at their longest.
    std::string connection;
    for (const char *key : {"saddr=", "sport=", "daddr=", "dport=", "proto="})
        connection += std::string(" ") + key + std::string(256, '\x01');
    const std::string line =
        "type=VREX_NETCTL msg=audit(1700000008.1:42): avc:  denied  { connect } for pid=1 comm=" + hex +
        " proc_path=" + hex + " exe=" + hex + connection + " container_id=" + std::string(kMaxValueBytes, '\x01');
    const LogConverter::ParseResult parsed = converter().parseLine(line);
    ASSERT_TRUE(parsed.valid);
    std::string fields, object;
    LogConverter::appendLineFields(parsed, fields);
    converter().appendJson(parsed, object);
    ASSERT_GT(object.size(), 103u * 1024) << "the event is not as long as the test means it to be";
    // Some 40 KiB of events before it, so that the replay's first read
    // ends well inside it.
    std::string before;
    int last = 1;
    while (before.size() < 40 * 1024)
        before += pathEvent(++last) + "\n";
    writeFile(out(), lines({1}) + before + object + "\n" + lines({last + 1}));
    replay_.begin(stateAt(out(), pathEvent(1).size() + 1), out());
    for (int n = 2; n <= last; ++n)
        ASSERT_EQ(compare(n), OutputReplay::Match::Held) << n;
    EXPECT_EQ(replay_.compare(identityOf(parsed), fields, object), OutputReplay::Match::Held);
    EXPECT_EQ(compare(last + 1), OutputReplay::Match::Held);
}

// The line and paragraph separators end a line in some viewers: a name
// holding them is written with them escaped, and a line an earlier run wrote
// with them raw is still the same event to the replay.
TEST_F(ReplayTest, LineSeparatorsAreWrittenEscapedAndTheirRawFormIsStillTheEvent) {
    const std::string raw = "/data/a\xe2\x80\xa8"
                            "b\xe2\x80\xa9";
    std::string hex;  // as the kernel writes a name that is not plain
    for (unsigned char c : raw)
        hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
    const std::string line = avcLine(kContainerId, "write", hex);
    EXPECT_EQ(decide(line), eventLine(kContainerId, "filectl", "/data/a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"));
    writeFile(out(), lines({1}) + eventLine(kContainerId, "filectl", raw) + "\n" + lines({3}));
    replay_.begin(stateAt(out(), pathEvent(1).size() + 1), out());
    EXPECT_EQ(compareLine(line), OutputReplay::Match::Held);
    EXPECT_EQ(compare(3), OutputReplay::Match::Held);
    // Killed while writing it raw: the start of the line is its start.
    const std::string rawLine = eventLine(kContainerId, "filectl", raw);
    writeFile(out(), lines({1}) + rawLine.substr(0, rawLine.size() - 14));
    replay_.begin(stateAt(out(), pathEvent(1).size() + 1), out());
    EXPECT_EQ(compareLine(line), OutputReplay::Match::Fragment);
}

TEST_F(ReplayTest, ReplayRecognisesAnEventCutShortAtTheEnd) {
    const std::string cut = pathEvent(3).substr(0, pathEvent(3).size() - 5);
    writeFile(out(), lines({1, 2}) + cut);
    const std::uint64_t first = pathEvent(1).size() + 1;
    replay_.begin(stateAt(out(), first), out());
    EXPECT_EQ(compare(2), OutputReplay::Match::Held);
    EXPECT_EQ(compare(3), OutputReplay::Match::Fragment);
    EXPECT_EQ(replay_.fragmentMark().size, 2 * first);
    EXPECT_EQ(replay_.fragmentLine(), pathEvent(3)) << "finished by the event";
    replay_.begin(stateAt(out(), first), out());
    compare(2);
    EXPECT_EQ(compare(4), OutputReplay::Match::Fragment) << "not the start of this event";
    EXPECT_EQ(replay_.fragmentLine(), "") << "cut back";
}

// The mark in the rotated file, also at its very start (saved before the
// first event), where the new file at the name, as empty as the mark's
// content, must not be taken for it: the events the killed run wrote to
// the rotated file would be written again.
TEST_F(ReplayTest, ReplayGoesOnInTheRotatedFileThenTheNewOne) {
    for (const bool atStart : {false, true}) {
        SCOPED_TRACE(atStart ? "mark at the start" : "mark after the first event");
        ::unlink((out() + ".1").c_str());
        writeFile(out(), lines({1, 2}));
        const std::uint64_t first = atStart ? 0 : pathEvent(1).size() + 1;
        const ReplayState state = stateAt(out(), first);
        ASSERT_EQ(::rename(out().c_str(), (out() + ".1").c_str()), 0);
        writeFile(out(), atStart ? "" : lines({3}));
        const std::string found = replay_.begin(state, out());
        EXPECT_NE(found.find(out() + ".1 after offset " + std::to_string(first)), std::string::npos) << found;
        if (atStart) {
            EXPECT_EQ(compare(1), OutputReplay::Match::Held);
        }
        EXPECT_EQ(compare(2), OutputReplay::Match::Held);
        if (atStart)
            continue;
        EXPECT_EQ(compare(3), OutputReplay::Match::Held);
        OutputMark now;
        ContentFingerprint fingerprint;
        ASSERT_TRUE(replay_.mark(&now, &fingerprint));
        EXPECT_EQ(now, (OutputMark{markOf(out()).device, markOf(out()).inode, first}));
        EXPECT_EQ(compare(4), OutputReplay::Match::NotHeld);
    }
}

// Rotated out of reach or truncated while stopped: nothing is taken as
// written, so every event is written again rather than lost.
TEST_F(ReplayTest, ReplayHoldsNothingWhenTheOutputWasTruncatedOrIsGone) {
    writeFile(out(), lines({1, 2}));
    const std::uint64_t first = pathEvent(1).size() + 1;
    const ReplayState state = stateAt(out(), first);
    ASSERT_EQ(::truncate(out().c_str(), 1), 0);
    EXPECT_NE(replay_.begin(state, out()).find("shorter"), std::string::npos);
    EXPECT_EQ(compare(2), OutputReplay::Match::NotHeld);
    // Moved out of the directory (compressed, say): another file at the
    // name, with other content, is not where the events went.
    ASSERT_EQ(::mkdir(dir_.file("old").c_str(), 0755), 0);
    ASSERT_EQ(::rename(out().c_str(), dir_.file("old/events.log").c_str()), 0);
    writeFile(out(), lines({5, 2}));
    EXPECT_NE(replay_.begin(state, out()).find("gone"), std::string::npos);
    EXPECT_EQ(compare(2), OutputReplay::Match::NotHeld);
    // A FIFO at the name is no output to compare with, and does not block.
    ASSERT_EQ(::unlink(out().c_str()), 0);
    ASSERT_EQ(::mkfifo(out().c_str(), 0600), 0);
    EXPECT_NE(replay_.begin(state, out()).find("gone"), std::string::npos);
}

// ---------------------------------------------------------- event sink

// The follower as the sink sees it, pausing as the test says.
struct PausingFollower : FollowerControl {
    bool pause(std::chrono::milliseconds duration) const override { return onPause(duration); }
    bool saveBeforeLine() override { return true; }
    std::function<bool(std::chrono::milliseconds)> onPause;
};

class SinkTest : public RestartTest {
protected:
    // A run of the daemon's sink over lines, writing to out(); returns the
    // checkpoint taken after the first `checkpointAfter` lines.
    std::optional<ReplayState> run(const std::vector<std::string> &lines, std::size_t checkpointAfter = 0) {
        LogWriter writer(logger_, out());
        EventSink sink(logger_, converter(), writer, out());
        std::optional<ReplayState> state;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == checkpointAfter)
                state = sink.checkpoint(false);
            EXPECT_TRUE(sink.take(lines[i]));
        }
        return state;
    }
};

// The crashed run took L1, L2, a repeat of L1 and L3, and saved its state
// after L1. The restart decides the repeat as it did (a repeat), finds E2
// and E3 in the output, writes L4's event, and from there starts afresh: a
// later repeat of L1 is written again, as after any restart.
TEST_F(SinkTest, ReplaySkipsWhatTheOutputHoldsThenStartsAfresh) {
    const std::vector<std::string> crashed = {pathLine(1), pathLine(2), pathLine(1), pathLine(3)};
    std::optional<ReplayState> saved = run(crashed, 1);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->output.size, pathEvent(1).size() + 1);
    EXPECT_EQ(saved->cache.digests.size(), 1u);

    converter().startAfresh();  // a new process
    LogWriter writer(logger_, out());
    EventSink sink(logger_, converter(), writer, out());
    sink.resume(*saved);
    for (const std::string &line : {pathLine(2), pathLine(1), pathLine(3), pathLine(4), pathLine(1)})
        EXPECT_TRUE(sink.take(line));
    EXPECT_EQ(readFile(out()), pathEvent(1) + "\n" + pathEvent(2) + "\n" + pathEvent(3) + "\n" + pathEvent(4) + "\n" +
                                   pathEvent(1) + "\n");
    EXPECT_EQ(sink.counters().alreadyWritten.load(), 2u);
    EXPECT_EQ(sink.counters().written.load(), 2u);
    EXPECT_NE(logText().find("Replay after the unclean stop done: 2 events were already in the output log"),
              std::string::npos);
}

TEST_F(SinkTest, CleanStopSavesNoReplayUnlessTheOutputStillHoldsMore) {
    std::optional<ReplayState> saved = run({pathLine(1), pathLine(2)}, 0);
    ASSERT_TRUE(saved.has_value());
    converter().startAfresh();
    LogWriter writer(logger_, out());
    EventSink sink(logger_, converter(), writer, out());
    EXPECT_FALSE(sink.checkpoint(true).has_value()) << "no replay under way";
    auto running = sink.checkpoint(false);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->output, markOf(out()));

    sink.resume(*saved);
    auto stopped = sink.checkpoint(true);
    ASSERT_TRUE(stopped.has_value()) << "the output holds events of lines after the position";
    EXPECT_EQ(stopped->output.size, 0u);
    EXPECT_TRUE(sink.take(pathLine(1)));
    EXPECT_TRUE(sink.take(pathLine(2)));
    auto mid = sink.checkpoint(false);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(mid->output, markOf(out())) << "the replay's place: the end of what it found";
    EXPECT_FALSE(sink.checkpoint(true).has_value()) << "everything the output holds was found";
}

// What the follower saves is the sink's own text: the same replay follows
// from it. A text the sink never wrote starts no replay and loses no line.
TEST_F(SinkTest, ReplayFollowsFromTheSavedTextAndNoneFromAForeignOne) {
    std::string text;
    {
        LogWriter writer(logger_, out());
        EventSink crashed(logger_, converter(), writer, out());
        EXPECT_TRUE(crashed.take(pathLine(1)));
        text = crashed.checkpointText(false);
        EXPECT_TRUE(crashed.take(pathLine(2)));
        // Nothing to replay after a clean stop: only where the output ended.
        const std::optional<SinkState> stopped = parseSinkState(crashed.checkpointText(true));
        ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(stopped->replay, std::nullopt);
        EXPECT_EQ(stopped->left, markOf(out()));
    }
    ASSERT_TRUE(parseReplayState(text).has_value()) << text;
    converter().startAfresh();
    {
        LogWriter writer(logger_, out());
        EventSink sink(logger_, converter(), writer, out());
        sink.resume(std::string_view(text));
        EXPECT_TRUE(sink.take(pathLine(2)));
        EXPECT_TRUE(sink.take(pathLine(3)));
        EXPECT_EQ(sink.counters().alreadyWritten.load(), 1u);
    }
    EXPECT_EQ(readFile(out()), pathEvent(1) + "\n" + pathEvent(2) + "\n" + pathEvent(3) + "\n");

    converter().startAfresh();
    LogWriter writer(logger_, out());
    EventSink sink(logger_, converter(), writer, out());
    sink.resume(std::string_view("output 1 2 3\nsomething else\n"));
    EXPECT_NE(logText().find("Ignoring the replay state saved with the position"), std::string::npos);
    EXPECT_TRUE(sink.take(pathLine(4)));
    EXPECT_EQ(sink.counters().written.load(), 1u);
    EXPECT_EQ(readFile(out()).substr(readFile(out()).size() - pathEvent(4).size() - 1), pathEvent(4) + "\n");
}

// Events written and repeats counted add up to the records fed across a
// crash, wherever the minute's repeats record fell: before the position
// saved, after it, or not at all. The killed run's counts are saved with the
// position; the replay counts the repeats it meets again and takes off what
// the killed run wrote after the position.
TEST_F(SinkTest, RepeatCountsAreWrittenOnceAcrossACrashWhereverTheTickFell) {
    converter().setOutputFormat(OutputFormat::Json, "h");
    // A A A B A A C: three events, four repeats; saved before the third.
    const std::vector<std::string> crashed = {pathLine(1), pathLine(1), pathLine(1), pathLine(2),
                                              pathLine(1), pathLine(1), pathLine(3)};
    constexpr std::size_t kSaved = 2;
    for (const std::size_t tick : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
        ::unlink(out().c_str());
        converter().startAfresh();
        std::optional<ReplayState> saved;
        {
            LogWriter writer(logger_, out());
            EventSink sink(logger_, converter(), writer, out());
            for (std::size_t i = 0; i < crashed.size(); ++i) {
                if (i == tick && tick != 0) {
                    EXPECT_TRUE(sink.writeRepeats());
                }
                if (i == kSaved)
                    saved = sink.checkpoint(false);
                EXPECT_TRUE(sink.take(crashed[i]));
            }
        }  // killed: no stop, no last repeats record
        ASSERT_TRUE(saved.has_value());
        ASSERT_TRUE(saved->repeats.has_value());
        converter().startAfresh();
        {
            LogWriter writer(logger_, out());
            EventSink sink(logger_, converter(), writer, out());
            sink.resume(std::string_view(formatReplayState(*saved)));
            for (std::size_t i = kSaved; i < crashed.size(); ++i)
                EXPECT_TRUE(sink.take(crashed[i]));
            EXPECT_TRUE(sink.take(pathLine(4)));
            EXPECT_TRUE(sink.writeRepeats());
        }
        std::map<std::string, int> events;
        std::uint64_t counted = 0;
        std::istringstream lines(readFile(out()));
        for (std::string line; std::getline(lines, line);) {
            EventIdentity event;
            RepeatTally::Entry repeats;
            if (parseJsonRecord(line, &event, &repeats) == JsonRecord::Event) {
                ++events[event.path];
            } else {
                EXPECT_EQ(repeats, (RepeatTally::Entry{false, kContainerId, 2, 1, repeats.count})) << line;
                counted += repeats.count;
            }
        }
        EXPECT_EQ(events,
                  (std::map<std::string, int>{{"/data/p1", 1}, {"/data/p2", 1}, {"/data/p3", 1}, {"/data/p4", 1}}))
            << "tick before line " << tick;
        EXPECT_EQ(counted, 4u) << "tick before line " << tick;
    }
}

// The JSON records are numbered 1, 2, 3... in one stream across a restart,
// whether the last run stopped cleanly or was killed (after the state was
// saved, with records written after it: events, a repeats record, the last
// event cut short by the kill).
TEST_F(SinkTest, RecordsAreNumberedWithoutGapOrRepeatAcrossARestart) {
    converter().setOutputFormat(OutputFormat::Json, "h");
    // A B A C D: four events, a repeat.
    const std::vector<std::string> first = {pathLine(1), pathLine(2), pathLine(1), pathLine(3), pathLine(4)};
    const std::vector<std::string> then = {pathLine(5), pathLine(6)};
    struct Case {
        const char *name;
        bool killed;
        std::size_t savedAfter;  // lines, when killed
        bool tick;               // a repeats record written after the save
        bool cutShort;           // the kill cut the last line short
        bool placeOnly;          // the state saved held no replay (the
                                 // restart takes only new lines)
    };
    const std::vector<Case> cases = {
        {"clean stop", false, 0, true, false, false},
        {"killed right after saving", true, 5, false, false, false},
        {"killed with events after the save", true, 1, false, false, false},
        {"killed with a repeats record after the save", true, 1, true, false, false},
        {"killed while writing", true, 2, true, true, false},
        {"killed after a save without a replay", true, 1, true, false, true},
    };
    for (const Case &c : cases) {
        ::unlink(out().c_str());
        converter().startAfresh();
        std::string saved;
        {
            LogWriter writer(logger_, out());
            EventSink sink(logger_, converter(), writer, out());
            for (std::size_t i = 0; i < first.size(); ++i) {
                if (c.killed && i == c.savedAfter)
                    saved = c.placeOnly ? formatSinkState({sink.checkpointState(false).place, std::nullopt})
                                        : sink.checkpointText(false);
                EXPECT_TRUE(sink.take(first[i]));
                if (c.tick && i == c.savedAfter + 2) {
                    EXPECT_TRUE(sink.writeRepeats());
                }
            }
            if (c.killed && c.savedAfter == first.size())
                saved = sink.checkpointText(false);
            if (!c.killed)
                saved = sink.checkpointText(true);
        }
        if (c.cutShort) {
            const std::string written = readFile(out());
            ASSERT_EQ(::truncate(out().c_str(), static_cast<off_t>(written.size() - 10)), 0);
        }
        ASSERT_FALSE(saved.empty()) << c.name;
        converter().startAfresh();
        {
            LogWriter writer(logger_, out());
            EventSink sink(logger_, converter(), writer, out());
            sink.resume(std::string_view(saved));
            for (std::size_t i = c.killed && !c.placeOnly ? c.savedAfter : first.size(); i < first.size(); ++i)
                EXPECT_TRUE(sink.take(first[i]));
            for (const std::string &line : then)
                EXPECT_TRUE(sink.take(line));
            EXPECT_EQ(sink.checkpointState(true).replay, std::nullopt) << c.name;
        }
        std::istringstream lines(readFile(out()));
        std::uint64_t expected = 1, events = 0;
        std::string stream;
        for (std::string line; std::getline(lines, line); ++expected) {
            EventIdentity event;
            JsonPlace place;
            events += parseJsonRecord(line, &event, nullptr, &place) == JsonRecord::Event;
            ASSERT_TRUE(place.given) << c.name << ": " << line;
            EXPECT_EQ(place.seq, expected) << c.name << ": " << line;
            if (stream.empty())
                stream = place.stream;
            EXPECT_EQ(place.stream, stream) << c.name << ": " << line;
        }
        EXPECT_EQ(events, 6u) << c.name;
        EXPECT_GT(expected, 7u) << c.name << ": the repeats record is numbered too";
    }
}

// The event log cut back while the daemon was stopped, found by what the
// last run saved (at a clean stop, or before a kill) and by where the open
// epoch began: one WARN and one truncation counted, the numbering going on
// past the records cut, and records a seal covers never sealed again. Not
// cut: nothing reported.
TEST_F(SinkTest, AnEventLogCutBackWhileStoppedIsReportedAndNothingIsSealedTwice) {
    converter().setOutputFormat(OutputFormat::Json, "h");
    struct Case {
        const char *name;
        bool seal, killed;
        int keep;                       // lines the cut keeps; -1: no cut
        std::uint64_t sealedByRestart;  // records the restart's seals cover
    };
    const Case cases[] = {
        {"sealed, clean stop, cut below the epoch's start", true, false, 2, 2},
        {"sealed, killed, cut", true, true, 2, 4},  // the two kept were never sealed
        {"sealed, clean stop, not cut", true, false, -1, 2},
        {"unsealed, clean stop, cut", false, false, 2, 0},
        {"unsealed, killed, cut", false, true, 2, 0},
    };
    const std::string stateDir = dir_.file("state");
    ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
    const auto sealer = [&] {
        std::string error;
        std::unique_ptr<EpochSealer> made = EpochSealer::open(logger_, stateDir, std::chrono::seconds(60), &error);
        EXPECT_TRUE(made) << error;
        return made;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(out().c_str());
        ::unlink((stateDir + "/seal-state").c_str());
        converter().startAfresh();
        std::string saved;
        {
            LogWriter writer(logger_, out());
            EventSink sink(logger_, converter(), writer, out());
            if (c.seal)
                sink.setSealer(sealer());
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(sink.take(pathLine(i)));
            saved = sink.checkpointText(!c.killed);
            if (!c.killed)
                sink.close();
        }
        const std::optional<SinkState> state = parseSinkState(saved);
        ASSERT_TRUE(state && state->place);
        if (c.keep >= 0) {
            const std::string written = readFile(out());
            std::size_t end = 0;
            for (int i = 0; i < c.keep; ++i)
                end = written.find('\n', end) + 1;
            ASSERT_EQ(::truncate(out().c_str(), static_cast<off_t>(end)), 0);
        }
        const std::size_t logged = logText().size();
        std::uint64_t cuts = 0;
        {
            LogWriter writer(logger_, out());
            EventSink sink(logger_, converter(), writer, out());
            if (c.seal)
                sink.setSealer(sealer());
            sink.resume(std::string_view(saved));
            for (int i = 5; i < 7; ++i)
                EXPECT_TRUE(sink.take(pathLine(i)));
            sink.close();
            cuts = sink.outputTruncations();
        }
        EXPECT_EQ(cuts, c.keep >= 0 ? 1u : 0u);
        const std::string log = logText().substr(logged);
        EXPECT_EQ(log.find("[WARN]") != std::string::npos, c.keep >= 0) << log;
        EXPECT_EQ(log.find("cut back") != std::string::npos, c.keep >= 0) << log;
        // The restart's first record follows the saved numbering (past the
        // seal the stop wrote, when it is still there); its seals cover what
        // no seal covered.
        std::istringstream lines(readFile(out()));
        std::vector<std::string> all;
        for (std::string line; std::getline(lines, line);)
            all.push_back(line);
        const bool stopSealKept = c.seal && !c.killed && c.keep < 0;
        const std::size_t first = c.keep >= 0 ? c.keep : 5 + stopSealKept;
        ASSERT_GT(all.size(), first);
        JsonPlace place;
        EventIdentity event;
        if (std::optional<SealRecord> seal = parseSealLine(all[first]))
            place.seq = seal->seq;
        else
            ASSERT_EQ(parseJsonRecord(all[first], &event, nullptr, &place), JsonRecord::Event) << all[first];
        EXPECT_EQ(place.seq, state->place->next + stopSealKept);
        std::uint64_t sealed = 0;
        for (std::size_t i = first; i < all.size(); ++i)
            if (std::optional<SealRecord> seal = parseSealLine(all[i]))
                sealed += seal->records;
        EXPECT_EQ(sealed, c.sealedByRestart);
    }
}

// Cut while running and idle: the check between lines (the status tick,
// the stop) reports it once, and the next event goes to the new end.
TEST_F(SinkTest, AnEventLogCutWhileIdleIsReportedByTheCheck) {
    LogWriter writer(logger_, out());
    EventSink sink(logger_, converter(), writer, out());
    EXPECT_TRUE(sink.take(pathLine(1)));
    EXPECT_TRUE(sink.take(pathLine(2)));
    ASSERT_EQ(::truncate(out().c_str(), 0), 0);
    EXPECT_TRUE(sink.checkOutput());
    EXPECT_EQ(sink.outputTruncations(), 1u);
    EXPECT_NE(logText().find("[WARN] Output file " + out() + " is 0 bytes"), std::string::npos);
    EXPECT_TRUE(sink.checkOutput());
    EXPECT_TRUE(sink.take(pathLine(3)));
    EXPECT_EQ(sink.outputTruncations(), 1u);
    EXPECT_EQ(readFile(out()), pathEvent(3) + "\n");
}

// The previous form's cache digests lack the kind and status: such a cache
// is dropped, not read as one of the current identity.
TEST_F(SinkTest, ACacheOfThePreviousFormIsDropped) {
    std::optional<ReplayState> saved = run({pathLine(1), pathLine(2)}, 1);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->cache.digests.size(), 1u);
    saved->repeats.reset();  // as the previous version saved it
    converter().startAfresh();
    LogWriter writer(logger_, out());
    EventSink sink(logger_, converter(), writer, out());
    sink.resume(std::string_view(formatReplayState(*saved)));
    EXPECT_TRUE(sink.take(pathLine(1)));
    EXPECT_EQ(sink.counters().written.load(), 1u) << "decided by an empty cache";
    EXPECT_NE(logText().find("The duplicate cache saved with the position is of an older form and is not used"),
              std::string::npos);
}

// An audit time far from the epoch counts at the end of the range, not by
// overflowing (the sanitized build stops on it).
TEST_F(SinkTest, AHostileAuditTimeCannotOverflowItsMilliseconds) {
    LogWriter writer(logger_, out());
    EventSink sink(logger_, converter(), writer, out());
    std::string line = pathLine(1);
    line.replace(line.find("msg=audit(") + 10, line.find(':', line.find("msg=audit(")) - line.find("msg=audit(") - 10,
                 "-60000000000000000.000");
    EXPECT_TRUE(sink.take(line));
    EXPECT_EQ(sink.counters().written.load(), 1u);
    EXPECT_EQ(sink.counters().lastEventMs.load(), INT64_MIN);
}

// A repeats record a full disk cut short is finished before anything else,
// and its counts are saved with the position meanwhile (a run that does not
// find it whole writes them anew): the file only grows, every count is
// written once, and the event taken meanwhile follows the finished record.
TEST_F(SinkTest, ARepeatsRecordCutShortIsFinishedAndItsCountsKeptMeanwhile) {
    converter().setOutputFormat(OutputFormat::Json, "h");
    LogWriter writer(logger_, out());
    EventSink sink(logger_, converter(), writer, out());
    EXPECT_TRUE(sink.take(pathLine(1)));
    EXPECT_TRUE(sink.take(pathLine(1)));
    EXPECT_TRUE(sink.take(pathLine(1)));
    const std::string before = readFile(out());
    std::string cut;
    {
        FileSizeLimit limit(before.size() + 30);
        EXPECT_FALSE(sink.writeRepeats());
        cut = readFile(out());
        EXPECT_EQ(cut.size(), before.size() + 30);
        const std::optional<ReplayState> saved = sink.checkpoint(false);
        ASSERT_TRUE(saved && saved->repeats);
        ASSERT_EQ(saved->repeats->size(), 1u);
        EXPECT_EQ((*saved->repeats)[0].count, 2u);
    }
    EXPECT_TRUE(sink.take(pathLine(2)));
    EXPECT_TRUE(sink.writeRepeats());
    const std::string after = readFile(out());
    ASSERT_EQ(after.substr(0, cut.size()), cut) << "the file was cut back";
    std::vector<std::string> kinds;
    std::uint64_t counted = 0;
    std::istringstream lines(after.substr(before.size()));
    for (std::string line; std::getline(lines, line);) {
        EventIdentity event;
        RepeatTally::Entry repeats;
        const JsonRecord kind = parseJsonRecord(line, &event, &repeats);
        kinds.push_back(kind == JsonRecord::Event ? event.path : kind == JsonRecord::Repeats ? "repeats" : line);
        counted += kind == JsonRecord::Repeats ? repeats.count : 0;
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"repeats", "/data/p2"}));
    EXPECT_EQ(counted, 2u);
}

TEST_F(SinkTest, EventTheCrashCutShortIsFinished) {
    std::optional<ReplayState> saved = run({pathLine(1), pathLine(2)}, 1);
    ASSERT_TRUE(saved.has_value());
    appendText(out(), pathEvent(3).substr(0, 20));  // killed while writing E3
    converter().startAfresh();
    LogWriter writer(logger_, out());
    EventSink sink(logger_, converter(), writer, out());
    sink.resume(*saved);
    EXPECT_TRUE(sink.take(pathLine(2)));
    EXPECT_TRUE(sink.take(pathLine(3)));
    EXPECT_EQ(readFile(out()), pathEvent(1) + "\n" + pathEvent(2) + "\n" + pathEvent(3) + "\n");
    EXPECT_NE(logText().find("Finishing the unfinished last line of " + out()), std::string::npos);
}

// An event that cannot be written is retried, after pauses that grow to a
// cap, until it is written: one WARN when the failures start, one INFO when
// they end, no ERROR per attempt. A stop meanwhile gives the line back.
TEST_F(SinkTest, FailingOutputIsWaitedOutWithGrowingPauses) {
    const std::string dir = dir_.file("gone"), path = dir + "/events.log";
    LogWriter writer(logger_, path);
    writer.setFailureReports(false);
    const std::size_t logStart = logText().size();
    EventSink sink(logger_, converter(), writer, path);
    std::vector<long> pauses;
    PausingFollower follower;
    sink.setFollower(follower);
    follower.onPause = [&](std::chrono::milliseconds pause) {
        pauses.push_back(static_cast<long>(pause.count()));
        if (pauses.size() == 7) {
            EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);  // room again
        }
        return true;
    };
    EXPECT_TRUE(sink.take(pathLine(1)));
    EXPECT_EQ(pauses, (std::vector<long>{50, 100, 200, 400, 800, 1600, 2000}));
    EXPECT_EQ(readFile(path), pathEvent(1) + "\n");
    const std::string log = logText().substr(logStart);
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] Cannot write to " + path + ": No such file or directory; holding the events back"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO] Writing to " + path + " works again after "), std::string::npos) << log;

    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    pauses.clear();
    follower.onPause = [&](std::chrono::milliseconds pause) {
        pauses.push_back(static_cast<long>(pause.count()));
        return pauses.size() < 2;  // the daemon is asked to stop
    };
    EXPECT_FALSE(sink.take(pathLine(2)));
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_NE(logText().find("Stopping while " + path + " cannot be written"), std::string::npos);
    EXPECT_EQ(sink.counters().written.load(), 1u);
}

// ------------------------------------------------------------- writer

TEST_F(RestartTest, WriterSyncsCutsAndKeepsQuietWhenAsked) {
    LogWriter writer(logger_, out());
    ASSERT_TRUE(writer.writeLine("one"));
    std::string error;
    EXPECT_TRUE(writer.sync(&error)) << error;
    std::uint64_t device = 0, inode = 0, size = 0;
    ASSERT_TRUE(writer.currentFile(&device, &inode, &size));
    EXPECT_EQ((OutputMark{device, inode, size}), markOf(out()));

    EXPECT_FALSE(writer.truncateTo(device, inode + 1, 2)) << "another file";
    EXPECT_EQ(readFile(out()), "one\n");
    ASSERT_TRUE(writer.truncateTo(device, inode, 2));
    const std::size_t logged = logText().size();
    ASSERT_TRUE(writer.writeLine("two"));
    EXPECT_EQ(readFile(out()), "ontwo\n");
    EXPECT_EQ(logText().find("reopening", logged), std::string::npos) << "the cut is no truncation by another";

    LogWriter nullDevice(logger_, "/dev/null");
    EXPECT_TRUE(nullDevice.sync(&error)) << "nothing to sync is no failure: " << error;

    LogWriter missing(logger_, dir_.file("missing/events.log"));
    missing.setFailureReports(false);
    const std::size_t before = logText().size();
    EXPECT_FALSE(missing.writeLine("x"));
    EXPECT_EQ(logText().find("[ERROR]", before), std::string::npos);
    EXPECT_EQ(missing.lastError(), "No such file or directory");
}

// --------------------------------------------------------------- lock

TEST_F(RestartTest, OneInstanceHoldsTheLockAndNamesItself) {
    const std::string path = instanceLockPath(out());
    EXPECT_EQ(path, out() + ".lock");
    pid_t holder = -1;
    std::string error;
    std::vector<std::string> warnings;
    {
        InstanceLock first;
        ASSERT_EQ(first.take(path, &holder, &warnings, &error), InstanceLock::Result::Taken) << error;
        EXPECT_EQ(readFile(path), std::to_string(::getpid()) + "\n");
        InstanceLock second;
        EXPECT_EQ(second.take(path, &holder, &warnings, &error), InstanceLock::Result::HeldByAnother);
        EXPECT_EQ(holder, ::getpid());
    }
    InstanceLock after;
    EXPECT_EQ(after.take(path, &holder, &warnings, &error), InstanceLock::Result::Taken) << "released with its holder";

    const std::string link = dir_.file("link.lock");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    InstanceLock viaLink;
    EXPECT_EQ(viaLink.take(link, &holder, &warnings, &error), InstanceLock::Result::Failed) << "a link is not followed";
    EXPECT_NE(error.find(link), std::string::npos) << error;
}

// The lock's directory is checked as the metrics' is: reached through a
// symbolic link, it is refused (it was followed before).
TEST_F(RestartTest, TheLockIsRefusedInADirectoryReachedThroughALink) {
    const std::string real = dir_.file("real");
    const std::string link = dir_.file("linked");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    pid_t holder = -1;
    std::string error;
    std::vector<std::string> warnings;
    InstanceLock lock;
    EXPECT_EQ(lock.take(link + "/events.log.lock", &holder, &warnings, &error), InstanceLock::Result::Failed);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

// flock works on a read-only descriptor: a lock file any user could open
// would let that user keep every daemon from starting. The file is made
// 0600; one an earlier version left 0644 may be open somewhere already, and
// is replaced, so that such a descriptor, locked now or later, keeps no
// instance out.
TEST_F(RestartTest, TheLockIsAFileNoOtherUserCanOpen) {
    const std::string path = instanceLockPath(out());
    pid_t holder = -1;
    std::string error;
    std::vector<std::string> warnings;
    {
        InstanceLock made;
        ASSERT_EQ(made.take(path, &holder, &warnings, &error), InstanceLock::Result::Taken) << error;
        EXPECT_TRUE(warnings.empty());
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    for (const bool heldBefore : {true, false}) {
        SCOPED_TRACE(heldBefore ? "held while replaced" : "locked after the replacement");
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        sys::UniqueFd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(old.valid());
        if (heldBefore) {
            ASSERT_EQ(::flock(old.get(), LOCK_SH | LOCK_NB), 0);
        }
        warnings.clear();
        {
            InstanceLock legacy;
            ASSERT_EQ(legacy.take(path, &holder, &warnings, &error), InstanceLock::Result::Taken) << error;
            EXPECT_EQ(warnings, std::vector<std::string>{"Lock file " + path +
                                                         " had mode 0644, open to others; replaced by a fresh file "
                                                         "with mode 0600"});
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        if (!heldBefore) {
            ASSERT_EQ(::flock(old.get(), LOCK_SH | LOCK_NB), 0);
        }
        InstanceLock next;
        EXPECT_EQ(next.take(path, &holder, &warnings, &error), InstanceLock::Result::Taken) << error;
    }
}

// What a second instance finds while a forked process holds the lock file.
struct SecondInstance {
    pid_t taker = -1;
    bool started = false;  // the process said it holds what it should
    InstanceLock::Result taken = InstanceLock::Result::Taken;
    pid_t holder = -1;
    bool runs = false;
    pid_t running = -1;
    std::string error;
};

// Makes path an empty lock file and forks a process that runs hold(fd of
// the pipe's write end): it writes a byte there once it holds what it
// should, then waits. Then takes the lock as a second instance would and
// asks whether an instance runs. The process (its whole group, when it
// leads one) is killed before this returns.
template <typename Hold>
SecondInstance takeWhileHeld(const std::string &path, Hold hold) {
    SecondInstance seen;
    writeFile(path, "");
    int ready[2];
    if (::chmod(path.c_str(), 0600) != 0 || ::pipe(ready) != 0)
        return seen;
    seen.taker = ::fork();
    if (seen.taker == 0) {
        hold(ready[1]);
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    seen.started = seen.taker > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (seen.taker < 0)
        return seen;
    std::vector<std::string> warnings;
    InstanceLock second;
    seen.taken = second.take(path, &seen.holder, &warnings, &seen.error);
    seen.runs = instanceRuns(path, &seen.running);
    ::kill(::getpgid(seen.taker) == seen.taker ? -seen.taker : seen.taker, SIGKILL);
    ::waitpid(seen.taker, nullptr, 0);
    return seen;
}

// The id in the lock file is that of the process that took the lock; a child
// may keep the lock after that process let go of the file. A process is
// named only while it has the file open: one that no longer has could be
// stopped by an administrator for nothing.
TEST_F(RestartTest, AnInstanceIsNamedOnlyWhileItHasTheLockFileOpen) {
    const std::string path = instanceLockPath(out());
    const SecondInstance seen = takeWhileHeld(path, [&path](int ready) {
        ::setpgid(0, 0);
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        char id[16];
        int at = sizeof id;
        id[--at] = '\n';
        for (pid_t self = ::getpid(); self > 0; self /= 10)
            id[--at] = static_cast<char>('0' + self % 10);
        if (::write(fd, id + at, sizeof id - at) < 0)
            ::_exit(1);
        if (::fork() == 0) {  // keeps the descriptor, and the lock
            ::pause();
            ::_exit(0);
        }
        ::close(fd);
        (void)!::write(ready, "x", 1);
        ::pause();
        ::_exit(0);
    });
    ASSERT_TRUE(seen.started);
    EXPECT_EQ(readFile(path), std::to_string(seen.taker) + "\n");
    EXPECT_EQ(seen.taken, InstanceLock::Result::HeldByAnother) << seen.error;
    EXPECT_EQ(seen.holder, 0);
    EXPECT_TRUE(seen.runs);
    EXPECT_EQ(seen.running, 0);
}

// The holder is the process the kernel lists for the lock: named at once,
// whether or not it has written its id into the file.
TEST_F(RestartTest, TheHolderIsNamedFromTheKernelsListWithoutItsId) {
    const std::string path = instanceLockPath(out());
    const SecondInstance seen = takeWhileHeld(path, [&path](int ready) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready, "x", 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    });
    ASSERT_TRUE(seen.started);
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(seen.taken, InstanceLock::Result::HeldByAnother) << seen.error;
    EXPECT_EQ(seen.holder, seen.taker);
    EXPECT_TRUE(seen.runs);
    EXPECT_EQ(seen.running, seen.taker);
}

}  // namespace
}  // namespace vrex::testing
