// Warnings about hostile records, limited so that a flood of them cannot
// flood the diagnostic log: at most a few of one kind per minute, and the
// next one after a held-back spell says how many were held back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "sysutil/clock.h"

namespace vrex {

class WarningLimit {
public:
    static constexpr int kPerWindow = 5;
    static constexpr std::chrono::seconds kWindow{60};

    explicit WarningLimit(const sys::SteadyTime &time = sys::realSteadyTime()) : time_(&time) {}

    // True when allow would be true now, changing nothing: the caller may
    // build the warning's text.
    bool wouldAllow() const { return !started_ || time_->now() - windowStart_ >= kWindow || inWindow_ < kPerWindow; }

    // True when a warning may be written now; then *held is how many were
    // held back since the last one written.
    bool allow(std::uint64_t *held) {
        const auto now = time_->now();
        if (!started_ || now - windowStart_ >= kWindow) {
            started_ = true;
            windowStart_ = now;
            inWindow_ = 0;
        }
        if (inWindow_ >= kPerWindow) {
            ++held_;
            return false;
        }
        ++inWindow_;
        *held = held_;
        held_ = 0;
        return true;
    }

private:
    const sys::SteadyTime *time_;
    std::chrono::steady_clock::time_point windowStart_{};
    bool started_ = false;
    int inWindow_ = 0;
    std::uint64_t held_ = 0;
};

// Warnings of a few kinds, each held to a limit of its own.
template <int Kinds>
class WarningLimits {
public:
    // Whether a warning of kind is to be built: false, and counted as held
    // back, when its limit would hold it back.
    bool mayWarn(int kind) {
        if (limits_[kind].wouldAllow())
            return true;
        std::uint64_t held = 0;
        limits_[kind].allow(&held);
        return false;
    }

    // Whether text may be written now; when so, it says how many of its kind
    // were held back since the last such one (noun: "warning", "entry").
    bool admit(int kind, std::string &text, const char *noun) {
        std::uint64_t held = 0;
        if (!limits_[kind].allow(&held))
            return false;
        if (held > 0)
            text += " (and " + std::to_string(held) + " more since the last such " + noun + ")";
        return true;
    }

private:
    std::array<WarningLimit, Kinds> limits_;
};

}  // namespace vrex
