// Batch reading without splitting every line: the lines that hold the key,
// the lines over the limit and the count of all lines are those the plain
// splitter gives, whatever the chunking; the search and newline count agree
// with plain loops; a mapped input that is cut while mapped ends there
// without a fault.
#include "keyed_lines.h"
#include "mapped_input.h"
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vrex {
namespace {

constexpr std::string_view kKey = "container_id=";

struct Seen {
    std::vector<std::string> keyed;  // lines holding the key, in order
    std::vector<std::string> drops;
    std::uint64_t lines = 0;  // lines handed on, dropped or counted
    bool operator==(const Seen &) const = default;
};

// Lines with and without the key, near misses, quotes, CR LF, empty lines,
// lines over the limit, and no newline at the end.
std::string mixedText(unsigned seed) {
    std::mt19937 rng(seed);
    const std::vector<std::string> parts = {"type=SYSCALL arch=c000003e cap_fp=0 syscall_name=open",
                                            "type=VREX_AVC name=\"/x\" container_id=abc",
                                            "container_id=",
                                            "containerid= container_id",
                                            "ccontainer_id=ab\r",
                                            "",
                                            std::string(70, 'h') + "container_id=x",
                                            std::string(90, 'n')};
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += parts[rng() % parts.size()] + "\n";
    text += "tail container_id=z";
    return text;
}

Seen viaPlain(const std::string &text, std::size_t chunk, std::size_t maxLine) {
    Seen seen;
    LineSplitter splitter(maxLine);
    auto onLine = [&](std::string_view l) {
        ++seen.lines;
        if (l.find(kKey) != std::string_view::npos)
            seen.keyed.emplace_back(l);
    };
    for (std::size_t at = 0; at < text.size(); at += chunk)
        splitter.feed(std::string_view(text).substr(at, chunk), onLine, [&](std::string_view head) {
            ++seen.lines;
            seen.drops.emplace_back(head.substr(0, 8));
        });
    splitter.finish(onLine);
    return seen;
}

Seen viaKeyed(const std::string &text, std::size_t chunk, std::size_t maxLine) {
    Seen seen;
    KeyedLineSplitter splitter(kKey, maxLine);
    auto onLine = [&](std::string_view l) {
        ++seen.lines;
        if (l.find(kKey) != std::string_view::npos)
            seen.keyed.emplace_back(l);
    };
    for (std::size_t at = 0; at < text.size(); at += chunk)
        splitter.feed(
            std::string_view(text).substr(at, chunk), onLine,
            [&](std::string_view head) {
                ++seen.lines;
                seen.drops.emplace_back(head.substr(0, 8));
            },
            [&](std::uint64_t n) { seen.lines += n; });
    splitter.finish(onLine);
    return seen;
}

TEST(KeyedLineSplitter, SameKeyedLinesDropsAndCountAsThePlainSplitter) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const std::string text = mixedText(seed);
        // Chunks shorter and longer than the limit, and the whole text at once.
        for (std::size_t chunk : {1ul, 13ul, 64ul, 200ul, 4096ul, text.size()}) {
            const Seen plain = viaPlain(text, chunk, 80);
            EXPECT_EQ(viaKeyed(text, chunk, 80), plain) << "seed " << seed << " chunk " << chunk;
            EXPECT_FALSE(plain.drops.empty());
        }
    }
}

TEST(KeyedLineSplitter, SearchAndCountAgreeWithPlainLoops) {
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text.push_back("cn_=\nid"[rng() % 7]);
    for (std::size_t at : {0ul, 100ul, 1000ul, 4987ul})
        text.replace(at, kKey.size(), kKey);
    const std::size_t probe = keyed::probeOf(kKey);
    EXPECT_EQ(kKey[probe], '_');
    for (std::size_t from = 0; from < 200; from += 7) {
        for (std::size_t len : {0ul, 12ul, 13ul, 45ul, 900ul, text.size() - from}) {
            std::string_view part = std::string_view(text).substr(from, len);
            EXPECT_EQ(keyed::findKey(part.data(), part.size(), kKey, probe), part.find(kKey))
                << from << "+" << len;
            std::uint64_t newlines = 0;
            for (char c : part)
                newlines += c == '\n';
            EXPECT_EQ(keyed::countNewlines(part.data(), part.size()), newlines) << from << "+" << len;
        }
    }
}

TEST(MappedInput, FileCutWhileMappedEndsTheInputWithoutAFault) {
    testing::TempDir dir;
    const std::string path = dir.file("in.log");
    const long page = sysconf(_SC_PAGESIZE);
    testing::writeFile(path, std::string(static_cast<std::size_t>(8 * page), 'a'));
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    {
        MappedInput in(fd, static_cast<std::uint64_t>(8 * page));
        ASSERT_TRUE(in.valid());
        std::string_view first = in.next(static_cast<std::size_t>(4 * page));
        ASSERT_EQ(first.size(), static_cast<std::size_t>(4 * page));
        // Cut inside the window already handed out: its lost pages read as
        // zeros rather than raising SIGBUS, and the input ends.
        ASSERT_EQ(ftruncate(fd, page), 0);
        EXPECT_EQ(first[static_cast<std::size_t>(3 * page)], '\0');
        EXPECT_EQ(first[0], 'a');
        EXPECT_TRUE(in.next(static_cast<std::size_t>(page)).empty());
        EXPECT_TRUE(in.shrank());
    }
    // Cut, but not below what was handed out: the input ends at its new end.
    ASSERT_EQ(ftruncate(fd, 8 * page), 0);
    {
        MappedInput in(fd, static_cast<std::uint64_t>(8 * page));
        ASSERT_TRUE(in.valid());
        EXPECT_EQ(in.next(static_cast<std::size_t>(2 * page)).size(), static_cast<std::size_t>(2 * page));
        ASSERT_EQ(ftruncate(fd, 3 * page), 0);
        EXPECT_EQ(in.next(static_cast<std::size_t>(4 * page)).size(), static_cast<std::size_t>(page));
        EXPECT_TRUE(in.next(static_cast<std::size_t>(4 * page)).empty());
        EXPECT_FALSE(in.shrank());
        EXPECT_EQ(in.size(), static_cast<std::uint64_t>(3 * page));
    }
    close(fd);
}

}  // namespace
}  // namespace vrex
