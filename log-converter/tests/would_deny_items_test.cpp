// The would-deny items of soft-mode containers: which events make a
// container's item new, the bounds, and the saved text read back exactly
// and refused when damaged.
#include "identity/would_deny_items.h"
#include "write/event_sink.h"

#include <gtest/gtest.h>

#include <string>

namespace vrex::testing {
namespace {

ParsedRecord permissive(const std::string &id, int control, const std::string &path, const std::string &operation,
                        const std::string &record, std::int64_t second, int status = 2) {
    ParsedRecord event;
    event.containerId = id;
    event.eventType = control;
    event.statusType = status;
    event.path = path;
    event.operation = operation;
    event.record = record;
    event.second = second;
    event.valid = true;
    return event;
}

std::int64_t lastNewOf(const WouldDenyItems &items, const std::string &id) {
    for (const auto &c : items.containers())
        if (c.id == id)
            return c.lastNewMs;
    return -1;
}

TEST(WouldDenyItemsTest, OnlyANewItemMovesItsContainersLastNewTime) {
    // The records (for the program) live as long as the events.
    const std::string bin = "type=VREX_AVC exe=\"/bin/sh\" x=1", perl = "type=VREX_AVC exe=\"/usr/bin/perl\"";
    struct Step {
        const char *what;
        std::string id;
        int control;
        std::string path, operation, record;
        bool lineFormat;
        std::int64_t second;
        int status;
        std::int64_t lastNew;  // the container's after the step, in seconds
    } steps[] = {
        {"first item", "c1", 2, "/a", "open", bin, false, 10, 2, 10},
        {"the same item later", "c1", 2, "/a", "open", bin, false, 20, 2, 10},
        {"another operation", "c1", 2, "/a", "write", bin, false, 30, 2, 30},
        {"another program", "c1", 2, "/a", "write", perl, false, 40, 2, 40},
        {"another control", "c1", 1, "/a", "write", perl, false, 50, 2, 50},
        {"an enforcing event", "c1", 2, "/new", "open", bin, false, 60, 1, 50},
        {"line format: control and path", "c2", 2, "/b", "open", bin, true, 10, 2, 10},
        {"line format, other operation and program", "c2", 2, "/b", "write", perl, true, 20, 2, 10},
        {"line format, other path", "c2", 2, "/c", "write", perl, true, 30, 2, 30},
        {"same item, other container", "c3", 2, "/a", "open", bin, false, 70, 2, 70},
    };
    WouldDenyItems items;
    for (const Step &s : steps) {
        addWouldDeny(items, permissive(s.id, s.control, s.path, s.operation, s.record, s.second, s.status),
                     s.lineFormat, "web");
        EXPECT_EQ(lastNewOf(items, s.id), s.lastNew * 1000) << s.what;
    }
    EXPECT_EQ(items.items(), 7u);
    EXPECT_EQ(items.dropped(), 0u);
    EXPECT_EQ(items.containers().front().name, "web");
}

TEST(WouldDenyItemsTest, PastItsBoundsAnItemIsCountedAsDropped) {
    WouldDenyItems items;
    for (std::size_t c = 0; c < kWouldDenyContainers; ++c)
        EXPECT_TRUE(items.add("c" + std::to_string(c), "", {2, "/p", "", ""}, 1));
    EXPECT_FALSE(items.add("one-too-many", "", {2, "/p", "", ""}, 2));
    EXPECT_FALSE(items.add(std::string(kWouldDenyIdBytes + 1, 'i'), "", {2, "/p", "", ""}, 2));
    EXPECT_EQ(items.dropped(), 2u);
    EXPECT_EQ(items.containers().size(), kWouldDenyContainers);

    std::size_t i = 0;
    const std::string id = "c0";
    while (items.items() < kWouldDenyItems)
        items.add(id, "", {2, "/f" + std::to_string(i++), "", ""}, 5);
    // Not kept, but new for a kept container: it cannot be told from a repeat
    // of an item never kept, and it moves the time.
    EXPECT_TRUE(items.add(id, "", {2, "/past", "", ""}, 9));
    EXPECT_EQ(items.items(), kWouldDenyItems);
    EXPECT_EQ(items.dropped(), 3u);
    EXPECT_EQ(lastNewOf(items, id), 9);
    // Held items are still repeats.
    EXPECT_FALSE(items.add(id, "", {2, "/f0", "", ""}, 10));
}

TEST(WouldDenyItemsTest, SavedTextReadsBackExactlyAndDamagedTextIsRefused) {
    WouldDenyItems items;
    items.add("c\n\"2", "", {2, "/a", "open", "x"}, -5);
    items.add("c1", "web\x01", {2, "/a", "open", "x"}, 1796638780123);
    items.add("c1", "", {3, "/b", "", ""}, 1796638790000);
    const std::string text = items.format();

    WouldDenyItems loaded;
    ASSERT_TRUE(loaded.parse(text)) << text;
    EXPECT_EQ(loaded.format(), text);
    EXPECT_EQ(loaded.containers(), items.containers());
    // Under the saved key, a saved item is a repeat, a new one is new.
    EXPECT_FALSE(loaded.add("c1", "", {3, "/b", "", ""}, 1796638799000));
    EXPECT_TRUE(loaded.add("c1", "", {3, "/c", "", ""}, 1796638799000));

    const std::size_t firstDigest = text.find('\n', text.find("container 6331 ")) + 1;
    const std::string digest = text.substr(firstDigest, 33);
    const std::string damaged[] = {
        text.substr(0, text.size() - 4),                                                  // no end
        text + "x",                                                                       // after the end
        "vrex-log-converter would-deny items 2" + text.substr(text.find('\n')),           // another version
        std::string(text).insert(firstDigest, digest),                                    // a digest twice
        std::string(text).replace(firstDigest, 1, "G"),                                   // not a digest
        std::string(text).replace(text.find(" 1796638790000 "), 15, " 01796638790000 "),  // a leading zero
        std::string(text).replace(text.find("container 6331"), 14, "container 6301"),     // ids out of order
        "",
    };
    for (const std::string &bad : damaged) {
        WouldDenyItems target;
        target.add("kept", "", {2, "/k", "", ""}, 1);
        EXPECT_FALSE(target.parse(bad)) << bad;
        EXPECT_EQ(target.containers().size(), 1u) << "unchanged";
    }
}

}  // namespace
}  // namespace vrex::testing
