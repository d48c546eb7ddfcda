/*
 * Judges from a container's would-deny spans whether soft mode has run long enough to enforce, and
 * writes that judgement and durations as text. readinessOf finds when watching began and when the
 * newest would-deny item first appeared. It requires both to lie readyAfter seconds before asOf.
 * verdictText phrases the result, durationText prints the time left, and parseDuration reads a
 * duration in the same units.
 */
#include "report/readiness.h"

#include "report/report_render_common.h"

#include <algorithm>
#include <charconv>

namespace vrex {

Readiness readinessOf(const ContainerReport &c, std::int64_t asOf, std::int64_t readyAfter) {
    Readiness r;
    if (c.permissive() == 0)
        return r;
    r.judged = true;
    r.pastKeyLimit = c.otherWouldDeny != 0;
    r.softSince = c.seen ? c.first : asOf;
    bool any = false;
    for (const auto &[key, span] : c.wouldDeny) {
        if (!any || span.first < r.softSince)
            r.softSince = span.first;
        // Ties on first appearance go to the smallest key, so the item named does not depend on
        // the map's iteration order.
        if (!any || span.first > r.lastNew || (span.first == r.lastNew && key < *r.newest)) {
            r.lastNew = span.first;
            r.newest = &key;
        }
        any = true;
    }
    if (!any)
        r.lastNew = r.softSince;
    const std::int64_t quiet = asOf - r.lastNew, watched = asOf - r.softSince;
    // Both clocks must run out. For example, readyAfter 7 days, watched 10 days and the last new
    // item 5 days ago gives toGo 2 days.
    r.toGo = std::max<std::int64_t>({0, readyAfter - quiet, readyAfter - watched});
    r.ready = !r.pastKeyLimit && r.toGo == 0;
    return r;
}

std::string verdictText(const Readiness &r, std::string_view shownPath) {
    if (r.ready)
        return "ready";
    if (r.pastKeyLimit)
        return "not ready: would-deny items past the key limit";
    const std::string toGo = durationText(r.toGo) + " to go";
    if (r.newest && r.lastNew > r.softSince)
        return "not ready: new item " + std::string(shownPath) + " on " + utc(r.lastNew) + " (" + toGo + ")";
    return "not ready: watched since " + utc(r.softSince) + ", " + toGo;
}

std::string durationText(std::int64_t seconds) {
    struct Unit {
        std::int64_t size;
        const char *name;
    };
    static constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
    seconds = std::max<std::int64_t>(seconds, 0);
    std::string out;
    int shown = 0;
    for (const Unit &u : kUnits) {
        const std::int64_t n = seconds / u.size;
        // A zero unit is skipped unless it is seconds and nothing is shown yet, and at most two
        // units appear. 93784 gives "1d 2h"; 0 gives "0s".
        if ((n == 0 && !(u.size == 1 && out.empty())) || shown == 2)
            continue;
        out += (out.empty() ? "" : " ") + std::to_string(n) + u.name;
        seconds -= n * u.size;
        ++shown;
    }
    return out;
}

bool parseDuration(std::string_view text, std::int64_t *seconds) {
    std::int64_t unit = 1;
    if (!text.empty() && (text.back() < '0' || text.back() > '9')) {
        const char suffix = text.back();
        unit = suffix == 'd' ? 86400 : suffix == 'h' ? 3600 : suffix == 'm' ? 60 : suffix == 's' ? 1 : 0;
        text.remove_suffix(1);
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The ceiling keeps n * unit within 3650 days, so the product cannot overflow. A lone suffix,
    // an unknown suffix, a sign or zero all fail.
    if (unit == 0 || text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0 ||
        n > 3650 * 86400 / unit)
        return false;
    *seconds = n * unit;
    return true;
}

}  // namespace vrex
