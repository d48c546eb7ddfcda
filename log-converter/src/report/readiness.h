// Whether a container seen in soft mode is ready to enforce: it has been
// watched long enough and no would-deny item (control, path, operation,
// program) new for it appeared for that long. Judged from the report's own
// would-deny items, at the end of the period the report covers.
#pragma once

#include "report/report_tally.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

inline constexpr std::int64_t kDefaultReadyAfter = 7 * 86400;

struct Readiness {
    bool judged = false;  // the container has permissive events
    bool ready = false;
    bool pastKeyLimit = false;   // items past the key limit: new ones cannot be told
    std::int64_t softSince = 0;  // its first permissive event
    std::int64_t lastNew = 0;    // when its newest would-deny item first appeared
    const DenyKey *newest = nullptr;
    std::int64_t toGo = 0;  // seconds until ready, when nothing new appears
};

// The judgement at asOf with readyAfter seconds asked; the tally must have
// been read (ReportTally::sorted) so that the container's items are settled.
Readiness readinessOf(const ContainerReport &c, std::int64_t asOf, std::int64_t readyAfter);

// "ready", "not ready: new item PATH on DATE (2d 4h to go)", "not ready:
// watched 3d 2h, 3d 22h to go" or "not ready: would-deny items past the key
// limit"; shownPath is the newest item's path as the caller's format shows it.
std::string verdictText(const Readiness &r, std::string_view shownPath);

// "2d 4h", "5h 3m", "12m", "40s".
std::string durationText(std::int64_t seconds);

// "7d", "12h", "30m", "45s" or a number of seconds, from 1 second to 3650
// days; false for anything else.
bool parseDuration(std::string_view text, std::int64_t *seconds);

}  // namespace vrex
