// The daemon's timed work on a steady time the test moves: each timer fires
// when the time reaches it, not a millisecond before, whatever the machine's
// load.
#include "audit_lines.h"
#include "files.h"
#include "log_fixture.h"
#include "program/daemon_timers.h"
#include "seal/seal_mac.h"
#include "write/event_sink.h"

#include <sys/stat.h>

#include <sstream>

namespace vrex::testing {
namespace {

using namespace std::chrono_literals;

class DaemonTimersTest : public LoggedTest {
protected:
    LogConverter converter_{logger_};
};

// One timeline from the first line, taken at 0: the metrics every 15 s, the
// repeats record at the minute, the epoch's seal its interval (40 s) after
// that line. wait: what poll is then told to wait, in ms.
TEST_F(DaemonTimersTest, EachTimerFiresWhenTheTimeReachesItAndNotAMillisecondBefore) {
    converter_.setOutputFormat(OutputFormat::Json, "h");
    const std::string stateDir = dir_.file("state"), out = dir_.file("events.log");
    ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
    sys::ManualSteadyTime time;
    std::string error;
    std::unique_ptr<EpochSealer> sealer = EpochSealer::open(logger_, stateDir, 40s, &error, time);
    ASSERT_TRUE(sealer) << error;
    LogWriter writer(logger_, out);
    EventSink sink(logger_, converter_, writer, out, time);
    sink.setSealer(std::move(sealer));
    int metrics = 0, status = 0;
    DaemonTimers timers(sink, {[&metrics] { ++metrics; }, [&status] { ++status; }}, time);
    const std::string line = avcLine(kContainerId);
    ASSERT_TRUE(sink.take(line));
    ASSERT_TRUE(sink.take(line));  // a repeat, for the minute's record

    const struct {
        std::chrono::milliseconds at;
        int metrics, repeats, seals;
        int wait;
    } steps[] = {
        {15s - 1ms, 0, 0, 0, 1}, {15s, 1, 0, 0, 15000},   {40s - 1ms, 2, 0, 0, 1},
        {40s, 2, 0, 1, 5000},    {60s - 1ms, 3, 0, 1, 1}, {60s, 4, 1, 1, 15000},
    };
    std::chrono::milliseconds now{0};
    for (const auto &s : steps) {
        time.advance(s.at - now);
        now = s.at;
        timers.seal(false);
        timers.tick();
        int repeats = 0, seals = 0;
        std::istringstream lines(readFile(out));
        for (std::string l; std::getline(lines, l);) {
            repeats += l.rfind("{\"record\":\"repeats\"", 0) == 0;
            seals += l.rfind(kSealLineStart, 0) == 0;
        }
        EXPECT_EQ(metrics, s.metrics) << s.at.count();
        EXPECT_EQ(repeats, s.repeats) << s.at.count();
        EXPECT_EQ(status, s.repeats) << s.at.count() << ": the status line goes with the repeats";
        EXPECT_EQ(seals, s.seals) << s.at.count();
        EXPECT_EQ(timers.waitMs(), s.wait) << s.at.count();
    }
}

}  // namespace
}  // namespace vrex::testing
