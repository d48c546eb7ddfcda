#include "program/daemon_timers.h"

#include "write/event_sink.h"

#include <algorithm>

namespace vrex {

namespace {

// Moves a periodic deadline on by one period; a deadline left behind (the
// machine was suspended, or the work took longer) starts over from now
// rather than firing again for every period missed.
void reschedule(sys::SteadyTime::time_point *next, sys::SteadyTime::duration period, sys::SteadyTime::time_point now) {
    *next += period;
    if (*next < now)
        *next = now + period;
}

}  // namespace

DaemonTimers::DaemonTimers(EventSink &sink, Work work, const sys::SteadyTime &time)
    : sink_(sink), work_(std::move(work)), time_(&time), nextStatus_(time.now() + kStatusInterval),
      nextMetrics_(time.now() + kMetricsInterval), sealRetry_(time.now()) {}

int DaemonTimers::waitMs() const {
    auto until = std::min(nextStatus_, nextMetrics_);
    if (const auto due = sink_.sealDue())
        until = std::min(until, std::max(*due, sealRetry_));
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - time_->now()).count();
    // Never longer than the next status line, a minute at most.
    return wait < 0 ? 0 : static_cast<int>(wait);
}

void DaemonTimers::seal(bool woken) {
    const auto now = time_->now();
    if (const auto due = sink_.sealDue(); due && *due <= now && sealRetry_ <= now) {
        // The monitor thread was writing: tried again shortly.
        if (!sink_.sealIfDue())
            sealRetry_ = time_->now() + kSealRetry;
    } else if (woken) {
        sink_.sealIfDue();
    }
}

void DaemonTimers::tick() {
    if (time_->now() >= nextMetrics_) {
        if (work_.metrics)
            work_.metrics();
        reschedule(&nextMetrics_, kMetricsInterval, time_->now());
    }
    if (time_->now() >= nextStatus_) {
        sink_.writeRepeats();
        sink_.checkOutput();
        if (work_.status)
            work_.status();
        reschedule(&nextStatus_, kStatusInterval, time_->now());
    }
}

}  // namespace vrex
