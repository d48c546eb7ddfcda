// The converter's building blocks for hostile text: escaping, the quoted
// value index, and the digest of the duplicate cache.
#include "record/audit_record.h"
#include "render/event_json.h"
#include "render/event_renderer.h"
#include "base/event_text.h"
#include "identity/digest_set.h"
#include "base/key_digest.h"
#include "record/text_search.h"
#include "identity/recent_keys.h"

// The libraries' header, in this test only: the daemon shares no code with
// them, but what it escapes must be what they escape.
#include "sysutil/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vrex {
namespace {

TEST(Escaping, OnlyWhatCouldGarbleALineOrATerminal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/etc/passwd", "/etc/passwd"},
        {"a,b\\c", "a\\x2cb\\x5cc"},
        {std::string("\0\x1f\x20\x7e\x7f", 5), "\\x00\\x1f ~\\x7f"},
        {"\r\n\t\x1b", "\\x0d\\x0a\\x09\\x1b"},
        // Valid UTF-8 of two, three and four bytes stays.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // the highest of each
        // Stray continuation bytes, bytes that never occur, a lead at the end.
        {"\x80\xbf", "\\x80\\xbf"},
        {"\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
        {"a\xc3", "a\\xc3"},
        // Overlong forms, surrogates, past U+10FFFF: each byte escaped.
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // A sequence cut short resumes at the byte that cut it.
        {"\xe2\x82x\xe2\x82\xac", "\\xe2\\x82x\xe2\x82\xac"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(escaped(in), out) << testing::PrintToString(in);
}

// Valid characters that show a name as another on a terminal or end a line
// in a viewer: each of their bytes is escaped; their neighbours stay.
TEST(Escaping, C1AndBidirectionalControlsAreEscapedByteByByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tmp/\xe2\x80\xaehss.txet", "/tmp/\\xe2\\x80\\xaehss.txet"},                   // U+202E
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xc2\xa0"},  // U+0080, CSI, U+009F; U+00A0
        {"\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xaf",
         "\xe2\x80\xa7\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x80\\xaa\xe2\x80\xaf"},  // U+2027 to U+202A; U+202F
        {"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa",
         "\xe2\x81\xa5\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xaa"},  // U+2065, U+2066, U+2069, U+206A
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(escaped(in), out) << testing::PrintToString(in);
}

// One question decides what every writer escapes: the line format, the
// diagnostic text and the JSON format escape the character exactly when the
// system layer's predicate says so.
TEST(Escaping, EveryWriterEscapesWhatTheOnePredicateSaysAsTheLibrariesDo) {
    std::string text, line, json;
    for (std::uint32_t cp = 0; cp <= 0x10ffff; ++cp) {
        if (cp >= 0xd800 && cp <= 0xdfff)
            continue;
        text.clear();
        sys::appendUtf8(text, cp);
        if (cp == ',' || cp == '\\' || cp == '"')
            continue;  // the formats' own separators
        line.clear();
        appendEscaped(&line, text);
        json.clear();
        appendJsonString(&json, text);
        ASSERT_EQ(line != text, sys::mustEscape(cp)) << std::hex << cp;
        ASSERT_EQ(readsAsWritten(text), !sys::mustEscape(cp)) << std::hex << cp;
        ASSERT_EQ(json != '"' + text + '"', sys::mustEscape(cp)) << std::hex << cp;
    }
}

// A JSON string is written sixteen bytes at a time where nothing is to be
// escaped, and character by character elsewhere: each character must give
// the same text wherever it falls against those blocks, in place (within
// the room asked for) as appended.
TEST(Escaping, AJsonStringIsTheSameWhereverItsCharactersFallInPlaceAsAppended) {
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"", ""},
        {"/", "/"},
        {"\"", "\\\""},
        {"\\", "\\\\x5c"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x1f\x7f", "\\u001f\\u007f"},
        {"\xc3\xa9", "\xc3\xa9"},                    // valid UTF-8 stays
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},    // four bytes too
        {"\xc2\x85\xe2\x80\xae", "\\u0085\\u202e"},  // C1 control, bidirectional override
        {"\xff\xe2\x80", "\\\\xff\\\\xe2\\\\x80"},   // not UTF-8, a sequence cut short
        {std::string(20, '\x01'),
         [] {  // the most room a byte takes
             std::string six;
             for (int i = 0; i < 20; ++i)
                 six += "\\u0001";
             return six;
         }()},
    };
    for (const auto &[piece, written] : pieces) {
        for (std::size_t before = 0; before < 40; before += 3) {
            for (std::size_t after : {0, 1, 7, 8, 15, 16, 17, 33}) {
                const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
                const std::string expected = '"' + std::string(before, 'a') + written + std::string(after, 'b') + '"';
                std::string appended = "x";
                appendJsonString(&appended, text);
                EXPECT_EQ(appended, 'x' + expected) << testing::PrintToString(text);
                // Exactly the room asked for, so that a write past it is caught.
                std::vector<char> room(jsonStringRoom(text.size()));
                char *end = writeJsonString(room.data(), text);
                EXPECT_EQ(std::string(room.data(), static_cast<std::size_t>(end - room.data())), expected)
                    << testing::PrintToString(text);
            }
        }
    }
}

// The line format copies the plain run at the start of an id or a path
// sixteen bytes at a time and escapes from the first byte that is not
// plain: the text must be appendEscaped's wherever that byte falls.
TEST(Escaping, TheLineFormatEscapesAnIdOrPathWhereverItsCharactersFall) {
    const std::vector<std::string> pieces = {"",     ",",        "\\",           std::string(1, '\0'),
                                             "\x7f", "\xc3\xa9", "\xe2\x80\xae", "\xff"};
    for (const std::string &piece : pieces) {
        for (std::size_t before = 0; before < 40; ++before) {
            for (std::size_t after : {0, 1, 15, 16, 17}) {
                ParsedRecord event;
                event.containerId = std::string(before, 'a') + piece + std::string(after, 'b');
                event.path = '/' + event.containerId;
                event.eventType = 1;
                event.statusType = 1;
                std::string expected = ",container_id=";
                appendEscaped(&expected, event.containerId);
                expected += ",Event=exectl,path=";
                appendEscaped(&expected, event.path);
                expected += ",status=enforcing";
                std::string fields;
                EventRenderer::appendLineFields(event, fields);
                EXPECT_EQ(fields, expected) << testing::PrintToString(event.containerId);
            }
        }
    }
}

TEST(HexValues, OnlyEvenRunsOfHexDigitsAreDecoded) {
    EXPECT_TRUE(isHexValue("2F746D70"));
    EXPECT_TRUE(isHexValue("2f746d70"));
    EXPECT_FALSE(isHexValue("2F746D7"));
    EXPECT_FALSE(isHexValue("2F746D7G"));
    EXPECT_FALSE(isHexValue(""));
    EXPECT_FALSE(isHexValue("/2F7"));
    std::string out;
    decodeHex("2F00ff0A", &out);
    EXPECT_EQ(out, std::string("/\0\xff\n", 4));
}

// The quote index is built 16, 32 or 64 bytes at a time: on random lines of
// every length, each position must be found inside or outside quotes exactly
// as counting the quotes before it says.
TEST(QuoteIndex, AgreesWithCountingQuotesAtEveryPosition) {
    std::mt19937 random(13);
    QuoteIndex index;
    for (std::size_t length = 0; length < 300; ++length) {
        std::string line(length, 'x');
        for (auto &c : line)
            c = "x \"="[random() % 4];
        AuditRecord record(line, index);
        bool inside = false;
        for (std::size_t pos = 0; pos <= length; ++pos) {
            ASSERT_EQ(record.insideQuotes(pos), inside) << "length " << length << " pos " << pos << ": " << line;
            if (pos < length && line[pos] == '"')
                inside = !inside;
        }
        const std::size_t blocks = length / 64 + 1;
        std::vector<std::uint64_t> fast(2 * blocks), plain(2 * blocks);
        text::quoteIndex(line.data(), length, fast.data(), fast.data() + blocks);
        text::quoteIndexPlain(line.data(), length, plain.data(), plain.data() + blocks);
        ASSERT_EQ(fast, plain) << line;
    }
}

TEST(KeyDigest, IsSipHash128UnderItsKey) {
    // The reference vectors: key 00..0f, messages 00..(n-1).
    KeyDigester::Key key;
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<std::uint8_t>(i);
    KeyDigester digester(key);
    auto hex = [](const KeyDigest &d) {
        char text[33];
        std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(__builtin_bswap64(d.low)),
                      static_cast<unsigned long long>(__builtin_bswap64(d.high)));
        return std::string(text);
    };
    EXPECT_EQ(hex(digester.digest("")), "a3817f04ba25a8e66df67214c7550293");
    EXPECT_EQ(hex(digester.digest(std::string(1, '\0'))), "da87c1d86b99af44347659119b22fc45");
    // Another key gives other digests: a container cannot know them.
    key[0] = 1;
    EXPECT_NE(KeyDigester(key).digest(""), digester.digest(""));
    EXPECT_NE(KeyDigester().digest("k"), KeyDigester().digest("k"));
}

TEST(DigestSet, HoldsWhatWasInsertedUntilCleared) {
    DigestSet set(1000);
    KeyDigester digester;
    const std::size_t bytes = set.tableBytes();
    for (int i = 0; i <= 1000; ++i)
        set.insert(digester.digest(std::to_string(i)));
    EXPECT_EQ(set.size(), 1001u);
    EXPECT_TRUE(set.contains(digester.digest("0")));
    EXPECT_TRUE(set.contains(digester.digest("1000")));
    EXPECT_FALSE(set.contains(digester.digest("1001")));
    EXPECT_TRUE(set.contains(KeyDigest{}) == false);
    set.insert(KeyDigest{});  // the all-zero digest is a digest like any other
    EXPECT_TRUE(set.contains(KeyDigest{}));
    EXPECT_EQ(set.tableBytes(), bytes);
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(digester.digest("0")));
}

// The front of the duplicate cache may forget a key, never claim one it was
// not given since it was last emptied.
TEST(RecentKeys, HoldsOnlyWhatItWasGivenSinceItWasEmptied) {
    RecentKeys keys;
    auto has = [&keys](const std::string &key) { return keys.contains(key, RecentKeys::hashOf(key)); };
    auto give = [&keys](const std::string &key) { keys.remember(key, RecentKeys::hashOf(key)); };
    give("id|/a");
    EXPECT_TRUE(has("id|/a"));
    EXPECT_FALSE(has("id|/b"));
    EXPECT_FALSE(has("id|/a/"));  // a longer key with the same start
    const std::string longKey(RecentKeys::kMaxKey + 1, 'k');
    give(longKey);
    EXPECT_FALSE(has(longKey));  // looked up by its digest instead
    // Many keys for few slots: those pushed out are forgotten, no other
    // key is taken for one held.
    for (int i = 0; i < 5000; ++i)
        give("many" + std::to_string(i));
    int held = 0;
    for (int i = 0; i < 5000; ++i)
        held += has("many" + std::to_string(i));
    EXPECT_GT(held, 0);
    EXPECT_LE(held, static_cast<int>(RecentKeys::kSlots));
    for (int i = 5000; i < 6000; ++i)
        EXPECT_FALSE(has("many" + std::to_string(i)));
    keys.clear();
    for (int i = 0; i < 5000; ++i)
        ASSERT_FALSE(has("many" + std::to_string(i)));
}

}  // namespace
}  // namespace vrex
