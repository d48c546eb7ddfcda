/*
 * Tests the report's readiness verdicts and its duration helpers. Reports with would-deny items
 * first seen some days before a fixed now are judged against a seven-day quiet window, verdict
 * text included; duration strings are parsed and rendered back.
 */
#include "report/readiness.h"
#include "report/report_render_common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vrex::testing {
namespace {

constexpr std::int64_t kDay = 86400;
// A fixed now keeps each expected date and days-to-go count independent of the clock.
constexpr std::int64_t kNow = 1'800'000'000;

struct Item {
    std::string path;
    // Days before kNow at which the item was both first and last seen.
    std::int64_t firstDaysAgo;
};

TEST(ReadinessTest, VerdictsFromTheWouldDenyItems) {
    struct Case {
        const char *what;
        std::uint64_t permissive;
        std::vector<Item> items;
        std::uint64_t pastLimit;
        std::string verdict;
    };
    const std::string recently = utc(kNow - 2 * kDay), threeDays = utc(kNow - 3 * kDay);
    // An empty verdict marks a report left unjudged because it has no permissive event.
    const Case cases[] = {
        {"no permissive event", 0, {}, 0, ""},
        {"quiet for ten days", 4, {{"/bin/sh", 10}, {"/etc/hosts", 12}}, 0, "ready"},
        {"quiet exactly as long as asked", 1, {{"/bin/sh", 7}}, 0, "ready"},
        {"a new item two days ago",
         3,
         {{"/bin/sh", 20}, {"/tmp/new", 2}},
         0,
         "not ready: new item /tmp/new on " + recently + " (5d to go)"},
        {"watched three days, nothing new since",
         2,
         {{"/bin/sh", 3}},
         0,
         "not ready: watched since " + threeDays + ", 4d to go"},
        {"items past the key limit", 5, {{"/bin/sh", 20}}, 7, "not ready: would-deny items past the key limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ContainerReport report;
        report.counts[0][1] = c.permissive;
        report.otherWouldDeny = c.pastLimit;
        report.seen = true;
        report.first = kNow - 30 * kDay;  // enforcing events before soft mode do not count
        for (const Item &item : c.items)
            report.wouldDeny.push_back({DenyKey{0, item.path, "", ""},
                                        DenySpan{1, kNow - item.firstDaysAgo * kDay, kNow - item.firstDaysAgo * kDay}});
        // With seven days asked, an item two days old leaves 7 - 2 = 5d to go, while one exactly
        // seven days old already counts as quiet.
        const Readiness r = readinessOf(report, kNow, 7 * kDay);
        EXPECT_EQ(r.judged, c.permissive != 0);
        // The verdict text is asked for only when the report is judged, naming the newest item's
        // path.
        EXPECT_EQ(r.judged ? verdictText(r, r.newest ? r.newest->path : "") : "", c.verdict);
        EXPECT_EQ(r.ready, c.verdict == "ready");
    }
}

TEST(ReadinessTest, DurationsReadAndShown) {
    struct Case {
        const char *text;
        bool ok;
        std::int64_t seconds;
    };
    // Accepted: a positive whole number with an optional d, h, m or s suffix, up to 3650 days;
    // zero, signs, other units, fractions, blanks and overflowing digits fail.
    const Case cases[] = {
        {"7d", true, 7 * kDay}, {"12h", true, 12 * 3600}, {"30m", true, 1800},
        {"45s", true, 45},      {"90", true, 90},         {"3650d", true, 3650 * kDay},
        {"", false, 0},         {"0d", false, 0},         {"-1h", false, 0},
        {"1w", false, 0},       {"d", false, 0},          {"3651d", false, 0},
        {"1.5h", false, 0},     {"7 d", false, 0},        {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        std::int64_t seconds = -1;
        EXPECT_EQ(parseDuration(c.text, &seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
    EXPECT_EQ(durationText(0), "0s");
    // Only the two largest units show: 86400 + 3600 + 61 seconds prints as 1d 1h.
    EXPECT_EQ(durationText(kDay + 3600 + 61), "1d 1h");
    EXPECT_EQ(durationText(3660), "1h 1m");
    EXPECT_EQ(durationText(5 * kDay), "5d");
}

}  // namespace
}  // namespace vrex::testing
