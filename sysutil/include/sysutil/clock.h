// The steady time read by code whose behaviour depends on elapsed time
// (lifetimes, back-off, intervals, periods, bounded waits). Production code
// reads realSteadyTime(), the system's monotonic clock; a test hands such code
// a ManualSteadyTime and moves it forward instead of sleeping, so that what it
// checks does not depend on how busy the machine is.
//
// Header only: the daemon, which links nothing else of this library, takes
// its clock from here too.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vrex::sys {

class SteadyTime {
public:
    using Clock = std::chrono::steady_clock;
    using time_point = Clock::time_point;
    using duration = Clock::duration;

    virtual ~SteadyTime() = default;
    virtual time_point now() const = 0;
    // The same clock as the kernel last ticked it: cheaper to read on a hot
    // path and late by at most a tick (a few milliseconds).
    virtual time_point coarseNow() const { return now(); }
};

// The system's monotonic clock (std::chrono::steady_clock is CLOCK_MONOTONIC
// on Linux, so the coarse reading is on the same scale).
class RealSteadyTime final : public SteadyTime {
public:
    time_point now() const override { return Clock::now(); }
    time_point coarseNow() const override {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        return time_point(
            std::chrono::duration_cast<duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
    }
};

inline const SteadyTime &realSteadyTime() {
    static const RealSteadyTime real;
    return real;
}

// A clock that stands still until advance() moves it; safe to read from
// several threads. It starts at the real time it was made, so that a zero
// time point still means "long ago" to the code that reads it.
class ManualSteadyTime final : public SteadyTime {
public:
    ManualSteadyTime() : ticks_(Clock::now().time_since_epoch().count()) {}
    time_point now() const override { return time_point(duration(ticks_.load(std::memory_order_acquire))); }
    void advance(duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }

private:
    std::atomic<duration::rep> ticks_;
};

}  // namespace vrex::sys
