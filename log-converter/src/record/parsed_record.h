// What reading one audit line gives: the event it records (its time,
// container, kind, status and path, and the details the JSON format adds),
// or why a container record writes no event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

// Why a container record writes no event (a repeat aside). A line that is
// no container record (another type, no container id) has no reason.
enum class SkipReason {
    None,
    LineTooLong,
    TwoContainerIds,
    FieldTooLong,
    BadTime,
    UnknownEvent,
    UnknownStatus,
    NoPath,
};
inline constexpr int kSkipReasons = 8;  // None included
// The reason's name in the counts ("line_too_long"); nullptr for None.
const char *skipReasonName(SkipReason reason);

struct ParsedRecord {
    std::string timestamp;  // "%b %d %H:%M:%S", local time
    int64_t second = 0;     // the same time, seconds since the epoch
    std::string containerId;
    int eventType = 0;   // 0 unknown, 1 exectl, 2 filectl, 3 netctl
    int statusType = 0;  // 0 unknown, 1 enforcing, 2 permissive
    std::string path;
    bool valid = false;
    SkipReason skip = SkipReason::None;

    // Gathered only with LogConverter::setDetails(true) (the JSON format needs them).
    int millisecond = 0;  // of the audit time, 0 to 999
    int recordType = 0;   // 1 VREX_AVC, 2 VREX_NETCTL
    std::string operation;
    // The record itself, whose process details (pid, comm, exe, serial)
    // and, for a network record, connection (addresses, ports, protocol)
    // are read only when its object is written: most records are
    // repeats, so it is not copied. It views the line given to
    // parseLineInto and is valid while that line is.
    std::string_view record;

    // The audit time in milliseconds since the epoch; a hostile time too
    // far from it to be counted so is held at the end of the range.
    int64_t epochMilliseconds() const {
        int64_t ms = 0;
        if (__builtin_mul_overflow(second, 1000, &ms) || __builtin_add_overflow(ms, millisecond, &ms))
            return second < 0 ? INT64_MIN : INT64_MAX;
        return ms;
    }
};

}  // namespace vrex
