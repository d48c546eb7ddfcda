// The main thread's timed work, on the steady time it is given: the repeats
// records, a look at the event log and the status line every minute, the
// metrics every interval, and the seal of the open epoch when it is due
// (tried again shortly when the monitor thread kept it from being written).
// The main thread waits for signals between two calls, no longer than
// waitMs() says.
#pragma once

#include "sysutil/clock.h"

#include <chrono>
#include <functional>

namespace vrex {

class EventSink;

class DaemonTimers {
public:
    static constexpr std::chrono::seconds kStatusInterval{60};
    static constexpr std::chrono::seconds kMetricsInterval{15};
    static constexpr std::chrono::milliseconds kSealRetry{100};

    struct Work {
        std::function<void()> metrics;  // writes the metrics file
        std::function<void()> status;   // writes the status line
    };

    // The sink and time outlive the timers; the first status line and
    // metrics are due an interval from now.
    DaemonTimers(EventSink &sink, Work work, const sys::SteadyTime &time = sys::realSteadyTime());

    // Milliseconds until the next work is due (0: due now), for poll.
    int waitMs() const;
    // Seals the open epoch when it is due; woken: the sink's seal wake
    // descriptor was readable (it is emptied, and a new deadline waited for).
    void seal(bool woken);
    // The metrics and the minute's work, when due.
    void tick();

private:
    using time_point = sys::SteadyTime::time_point;

    EventSink &sink_;
    const Work work_;
    const sys::SteadyTime *time_;
    time_point nextStatus_;
    time_point nextMetrics_;
    time_point sealRetry_;
};

}  // namespace vrex
