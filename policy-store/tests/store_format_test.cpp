// The record, the identifier rule, the attribute reader and the file format:
// what save writes, and what load makes of good and bad text.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "record_fixtures.h"
#include "vault_store_core/store_core.h"
#include "sysutil/text.h"
#include "sysutil/unique_fd.h"
#include "test_util.h"

using namespace vrex::testing;

namespace {

const std::string &kHead = kStoreHead;
const std::string &kTail = kStoreTail;

std::string policyLine(const std::string &attrs) { return "  <policy " + attrs + "/>\n"; }

// Feeds text to the parser in pieces of `piece` bytes (all at once when 0)
// and returns the records; the messages go to err, the count of elements
// that did not become records to unread.
std::vector<_ContainerPolicy> parse(const std::string &text, std::string *err = nullptr, size_t piece = 0,
                                    size_t *unread = nullptr) {
    vault::StoreParser parser;
    CaptureOutput cap;
    int rc = parser.reserveFor(text.size());
    size_t step = piece == 0 ? text.size() : piece;
    for (size_t at = 0; rc == 0 && at < text.size(); at += step)
        rc = parser.feed(text.data() + at, std::min(step, text.size() - at));
    if (rc == 0)
        rc = parser.finish();
    int count = parser.count();
    if (unread)
        *unread = parser.unread();
    vrex::sys::MallocPtr<_ContainerPolicy> records(parser.take());
    std::string e = cap.err();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cap.out(), "");
    if (err)
        *err = e;
    EXPECT_EQ(records == nullptr, count == 0);
    return std::vector<_ContainerPolicy>(records.get(), records.get() + (records ? count : 0));
}

}  // namespace

TEST(IdentifierRule, AcceptsExactly64HexDigitsOfEitherCase) {
    EXPECT_TRUE(vault::is_valid_container_id(makeId(0x1234).c_str()));
    EXPECT_TRUE(vault::is_valid_container_id(std::string(64, 'F').c_str()));
    EXPECT_TRUE(vault::is_valid_container_id((std::string(32, 'a') + std::string(32, '9')).c_str()));
}

TEST(IdentifierRule, RejectsWrongLengthNonHexAndNull) {
    EXPECT_FALSE(vault::is_valid_container_id(nullptr));
    EXPECT_FALSE(vault::is_valid_container_id(""));
    EXPECT_FALSE(vault::is_valid_container_id(std::string(63, 'a').c_str()));
    EXPECT_FALSE(vault::is_valid_container_id(std::string(65, 'a').c_str()));
    std::string bad = makeId(7);
    bad[10] = 'g';
    EXPECT_FALSE(vault::is_valid_container_id(bad.c_str()));
    bad[10] = ' ';
    EXPECT_FALSE(vault::is_valid_container_id(bad.c_str()));
    // A NUL inside the 64 characters shortens the identifier.
    char withNul[65];
    std::memcpy(withNul, makeId(7).c_str(), 65);
    withNul[40] = '\0';
    EXPECT_FALSE(vault::is_valid_container_id(withNul));
}

TEST(AttributeReader, TakesFirstSubstringMatchAndSkipsSpacesQuotesEquals) {
    char out[16];
    ASSERT_TRUE(vault::parse_attr("<a global = \"\" = 42\" x", "global", out, sizeof out));
    EXPECT_STREQ(out, "42");
    // Plain substring search: "net" matches inside "cabinet" first.
    ASSERT_TRUE(vault::parse_attr("<p cabinet=\"7\" net=\"1\"/>", "net", out, sizeof out));
    EXPECT_STREQ(out, "7");
    // Without quotes the value runs to the end of the line.
    ASSERT_TRUE(vault::parse_attr("x=abc def", "x", out, sizeof out));
    EXPECT_STREQ(out, "abc def");
}

TEST(AttributeReader, CutsLongValuesToTheBuffer) {
    char out[8];
    ASSERT_TRUE(vault::parse_attr("v=\"0123456789\"", "v", out, sizeof out));
    EXPECT_STREQ(out, "0123456");
}

TEST(AttributeReader, MissingOrEmptyValueFails) {
    char out[8] = "keep";
    EXPECT_FALSE(vault::parse_attr("<policy id=\"1\"/>", "global", out, sizeof out));
    EXPECT_STREQ(out, "keep");  // absent name: out untouched
    EXPECT_FALSE(vault::parse_attr("<policy id= \"\"", "id", out, sizeof out));
    EXPECT_STREQ(out, "");  // name at the end of the line: out emptied
    EXPECT_FALSE(vault::parse_attr(nullptr, "id", out, sizeof out));
    EXPECT_FALSE(vault::parse_attr("id=1", std::string(300, 'i').c_str(), out, sizeof out));
}

TEST(FileFormat, SaveWritesDeclarationRootAndOneLinePerRecord) {
    TempDir dir;
    std::string path = dir.file("container.xml");
    std::vector<_ContainerPolicy> recs = {makePolicy(makeId(1), 2, 1, 0, 1),
                                          makePolicy(std::string(64, 'A'), 4, 0, 3, 2)};
    CaptureOutput cap;
    ASSERT_EQ(vault::save(path.c_str(), recs.data(), 2), 0);
    EXPECT_EQ(cap.out(), "Successfully saved 2 policies to " + path + "\n");
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(readFile(path),
              kHead +
                  "  <policy id=\"0000000000000000000000000000000000000000000000000000000000000001\" global=\"2\" "
                  "exec=\"1\" net=\"0\" file=\"1\"/>\n"
                  "  <policy id=\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\" global=\"4\" "
                  "exec=\"0\" net=\"3\" file=\"2\"/>\n" +
                  kTail);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(FileFormat, EmptyStoreIsDeclarationAndRootPair) {
    TempDir dir;
    std::string path = dir.file("container.xml");
    CaptureOutput cap;
    ASSERT_EQ(vault::save(path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(readFile(path), kHead + kTail);
    EXPECT_EQ(cap.out(), "Successfully saved 0 policies to " + path + "\n");
}

TEST(FileFormat, EverySwitchValueSurvivesSaveAndLoad) {
    TempDir dir;
    std::string path = dir.file("container.xml");
    std::vector<_ContainerPolicy> recs;
    for (unsigned v = 0; v < 256; ++v)
        recs.push_back(makePolicy(makeId(0x100 + v, v % 2 ? 'a' : 'F'), v % 3 * 2, v % 4, v / 4 % 4, v / 16 % 4));
    _ContainerPolicy *loaded = nullptr;
    int count = 0;
    {
        CaptureOutput cap;
        ASSERT_EQ(vault::save(path.c_str(), recs.data(), 256), 0);
        ASSERT_EQ(vault::load(path.c_str(), &loaded, &count), 0);
        EXPECT_EQ(cap.out(), "Successfully saved 256 policies to " + path + "\nSuccessfully loaded 256 policies from " +
                                 path + "\n");
    }
    EXPECT_EQ(readFile(path), storeText(recs));
    EXPECT_EQ(bytesOf(loaded, count), bytesOf(recs));
    std::free(loaded);
}

// A record with an invalid identifier refuses the whole save: leaving it out
// and reporting success would lose that container's switches without a word.
TEST(FileFormat, SaveRefusesInvalidIdentifiersAndLeavesTheFileAsItWas) {
    TempDir dir;
    std::string path = dir.file("container.xml");
    writeFile(path, storeText({makePolicy(makeId(7), 2, 1, 1, 1)}));
    std::vector<_ContainerPolicy> recs = {makePolicy(makeId(1), 2, 0, 0, 0), makePolicy("ab\ncd\x1b[2J", 2, 1, 1, 1),
                                          makePolicy(makeId(3), 4, 1, 1, 1)};
    // An identifier filling all 65 bytes (no NUL) is counted without overreading.
    recs.push_back(makePolicy(std::string(65, 'b'), 0, 0, 0, 0));
    CaptureOutput cap;
    EXPECT_EQ(vault::save(path.c_str(), recs.data(), 4), -1);
    EXPECT_EQ(cap.err(), "Not saving " + path +
                             ": container ID \"ab\\ncd\\x1b[2J\" at index 1 is invalid (2 of the 4 records have an "
                             "invalid ID)\n");
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(readFile(path), storeText({makePolicy(makeId(7), 2, 1, 1, 1)}));
}

// A switch value outside its set is not read as off, nor sent on as it is:
// the line is one the store cannot read, named with the attribute and value.
TEST(LoadFormat, SwitchValuesOutsideTheirSetMakeTheLineUnread) {
    const std::string id = makeId(5);
    const std::string good = "global=\"2\" exec=\"1\" net=\"1\" file=\"1\"";
    const struct {
        std::string attr, value, shown, allowed;
    } cases[] = {
        {"global", "ON", "ON", "global takes 0, 2 or 4"},
        {"global", "1", "1", "global takes 0, 2 or 4"},
        {"global", "300", "300", "global takes 0, 2 or 4"},
        {"global", "-1", "-1", "global takes 0, 2 or 4"},
        {"global", "", "exec=", "global takes 0, 2 or 4"},  // the reader skips quotes too
        {"exec", "4", "4", "exec takes 0 to 3"},
        {"net", "+1", "+1", "net takes 0 to 3"},
        {"net", " 1 ", "1 ", "net takes 0 to 3"},  // the reader skips blanks before a value
        {"file", "7", "7", "file takes 0 to 3"},
        {"file", "0000000000000001x", "0000000000000001x", "file takes 0 to 3"},
        {"file", "\x1b[2J\t", "\\x1b[2J\\t", "file takes 0 to 3"},
    };
    for (const auto &c : cases) {
        std::string attrs = "id=\"" + id + "\" " + good;
        const std::string from = c.attr + "=\"" + (c.attr == "global" ? "2" : "1") + "\"";
        attrs.replace(attrs.find(from), from.size(), c.attr + "=\"" + c.value + "\"");
        std::string text = kHead + policyLine(attrs) + policyLine("id=\"" + makeId(6) + "\" " + good) + kTail;
        std::string err;
        size_t unread = 0;
        auto recs = parse(text, &err, 0, &unread);
        ASSERT_EQ(recs.size(), 1u) << c.value;
        EXPECT_EQ(std::string(recs[0].container_id), makeId(6));
        EXPECT_EQ(unread, 1u) << c.value;
        EXPECT_EQ(err,
                  "Invalid switch value in XML on line 3: " + c.attr + "=\"" + c.shown + "\" (" + c.allowed + ")\n");
    }
    // Leading zeros are still the number; a missing switch is 0.
    auto recs = parse(policyLine("id=\"" + id + "\" global=\"004\" exec=\"03\" net=\"0\""));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(bytesOf(recs), bytesOf({makePolicy(id, 4, 3, 0, 0)}));
}

TEST(LoadFormat, LongIdentifierKeepsFirst64Characters) {
    std::string id70 = makeId(0xabc) + "123456";
    auto recs = parse(policyLine("id=\"" + id70 + "\" global=\"2\""));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(std::string(recs[0].container_id), id70.substr(0, 64));
    EXPECT_EQ(recs[0].global_switch, 2);
}

TEST(LoadFormat, InvalidIdentifiersAreReportedAndSkipped) {
    std::string bad = makeId(9);
    bad[3] = 'z';
    std::string err;
    auto recs = parse(kHead + policyLine("id=\"" + std::string(63, 'a') + "\" global=\"2\"") +
                          policyLine("id=\"" + bad + "\"") + policyLine("id=\"" + makeId(1) + "\" exec=\"1\"") +
                          policyLine("global=\"2\"") + kTail,
                      &err);
    EXPECT_EQ(err,
              "Invalid container ID in XML: " + std::string(63, 'a') + "\nInvalid container ID in XML: " + bad + "\n");
    ASSERT_EQ(recs.size(), 1u);  // the line without an id is skipped silently
    EXPECT_EQ(std::string(recs[0].container_id), makeId(1));
    EXPECT_EQ(recs[0].exec_control, 1);
}

// The file's bytes reach a terminal or a log only escaped: control bytes, C1
// controls and bidirectional overrides in an identifier come out as visible
// escapes, one for each.
TEST(LoadFormat, AnInvalidIdentifierIsPrintedEscaped) {
    std::string err;
    auto recs = parse(kHead +
                          policyLine("id=\"\x1b]0;owned\x07\x1b[2J\r\xe2\x80\xae"
                                     "evil\xc2\x9b\xff\" global=\"2\"") +
                          kTail,
                      &err);
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(err, "Invalid container ID in XML: \\x1b]0;owned\\x07\\x1b[2J\\r\\u202eevil\\u009b\\xff\n");
}

TEST(LoadFormat, ScansLinesNotElements) {
    std::string a = makeId(0xa), b = makeId(0xb), c = makeId(0xc);
    std::string text = "<?xml policy id=\"" + a +
                       "\"?>\n"  // declaration line: ignored
                       "<container_policies id=\"" +
                       a +
                       "\">\n"  // root line: ignored
                       "\n\n\n<other id=\"" +
                       a +
                       "\"/>\n"  // no "policy": ignored
                       "<!-- policy --><x id=\"" +
                       b +
                       "\" net=\"1\">\n"  // any line with "policy" counts
                       "<policy file=\"1\" global=\"4\" id=\"" +
                       c +
                       "\"/>\r\n"  // attribute order is free
                       "  <policy id=\"" +
                       a + "\" global=\"2\"/>";  // no final newline
    size_t unread = 99;
    auto recs = parse(text, nullptr, 0, &unread);
    EXPECT_EQ(unread, 0u);  // no line holds a "<policy" element it did not load
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(std::string(recs[0].container_id), b);
    EXPECT_EQ(recs[0].network_control, 1);
    EXPECT_EQ(std::string(recs[1].container_id), c);
    EXPECT_EQ(recs[1].global_switch, 4);
    EXPECT_EQ(recs[1].file_protection, 1);
    EXPECT_EQ(std::string(recs[2].container_id), a);
    EXPECT_EQ(recs[2].global_switch, 2);
}

TEST(LoadFormat, KeepsFileOrderAndFirstCopiesAndGrowsPast16) {
    std::vector<_ContainerPolicy> recs;
    for (unsigned i = 0; i < 18; ++i)
        recs.push_back(makePolicy(makeId(i % 16), i % 3 * 2, i % 4, 0, 1));
    auto loaded = parse(storeText(recs));
    EXPECT_EQ(bytesOf(loaded), bytesOf(std::vector<_ContainerPolicy>(recs.begin(), recs.begin() + 16)));
}

// The records' array is made for the size the caller announces and grows
// past it when the text holds more: a small array, a large one that grows,
// one that never needs to. Every record comes out in order, and the array
// handed over is one that free() takes.
TEST(LoadFormat, TheArrayHoldsEveryRecordWhateverSizeWasAnnounced) {
    std::vector<_ContainerPolicy> recs;
    for (unsigned i = 0; i < 20000; ++i)
        recs.push_back(makePolicy(makeId(i), i % 3 * 2, i % 4, i % 2, 1));
    const std::string text = storeText(recs);
    const size_t announced[] = {0, 600 * 1024, text.size()};
    for (size_t hint : announced) {
        SCOPED_TRACE(hint);
        vault::StoreParser parser;
        ASSERT_EQ(parser.reserveFor(hint), 0);
        ASSERT_EQ(parser.feed(text.data(), text.size()), 0);
        ASSERT_EQ(parser.finish(), 0);
        const int count = parser.count();
        vrex::sys::MallocPtr<_ContainerPolicy> records(parser.take());
        ASSERT_EQ(count, static_cast<int>(recs.size()));
        EXPECT_EQ(bytesOf(std::vector<_ContainerPolicy>(records.get(), records.get() + count)), bytesOf(recs));
    }
}

TEST(LoadFormat, UnquotedAttributesReadToTheNextQuoteOrLineEnd) {
    std::string id = makeId(0x77);
    auto recs = parse("policy id=" + id + " global=2\n");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(std::string(recs[0].container_id), id);  // 64 characters of "id global=2..."
    EXPECT_EQ(recs[0].global_switch, 2);
    // "2 exec=1 net=1 file=0/>" is no switch value: that line is not read.
    size_t unread = 0;
    EXPECT_TRUE(parse("<policy id=" + id + " global=2 exec=1 net=1 file=0/>\n", nullptr, 0, &unread).empty());
    EXPECT_EQ(unread, 1u);
}

TEST(LoadBadInput, NulByteEndsOnlyItsOwnLine) {
    std::string a = makeId(1), b = makeId(2), c = makeId(3);
    std::string text = "  <policy id=\"" + a + "\" global=\"2\" exec=\"1\" net=\"1\" file=\"1\"/>";
    // The rest of this line is not read: its element is not closed in what is.
    text[text.find("exec") - 1] = '\0';
    text += "\n  <policy id=\"" + b + "\" global=\"4\" exec=\"0\" net=\"0\" file=\"0\"/>";
    // A whole element before the NUL loads; the one after it is never read.
    text += std::string(1, '\0') + "<policy id=\"" + c + "\"/>\n";
    size_t unread = 0;
    auto recs = parse(text, nullptr, 0, &unread);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(std::string(recs[0].container_id), b);
    EXPECT_EQ(recs[0].global_switch, 4);
    EXPECT_EQ(unread, 2u);
}

TEST(LoadBadInput, TruncatedFileLoadsTheCompleteLinesAndCountsTheCutOne) {
    std::vector<_ContainerPolicy> recs = {makePolicy(makeId(1), 2, 1, 1, 1), makePolicy(makeId(2), 4, 0, 1, 0)};
    std::string text = storeText(recs);
    // Cut inside the second record's identifier, or inside its switches
    // (which would otherwise load as 0): the element is not closed.
    for (size_t cut : {text.find(makeId(2)) + 20, text.find("exec", text.find(makeId(2)))}) {
        std::string err;
        size_t unread = 0;
        auto loaded = parse(text.substr(0, cut), &err, 0, &unread);
        EXPECT_EQ(bytesOf(loaded), bytesOf({recs[0]}));
        EXPECT_EQ(unread, 1u);
        EXPECT_EQ(err, "");
    }
}

TEST(LoadBadInput, MegabyteLinesAndBinaryGarbageNeverCrash) {
    std::string id = makeId(0x42);
    std::string huge = std::string(1 << 20, 'p') + "policy id=\"" + id + "\" global=\"" + std::string(1 << 20, '7');
    std::string hugeErr;
    size_t unread = 0;
    EXPECT_TRUE(parse(huge + "\n" + std::string(1 << 20, '"') + "\n", &hugeErr, 0, &unread).empty());
    EXPECT_EQ(unread, 1u);
    EXPECT_EQ(hugeErr, "Invalid switch value in XML on line 1: global=\"" + std::string(64, '7') +
                           "...\" (global takes 0, 2 or 4)\n");

    std::mt19937 gen(12345);
    for (int round = 0; round < 20; ++round) {
        std::string junk(4096 + round * 977, '\0');
        for (auto &c : junk)
            c = static_cast<char>(gen());
        junk.insert(junk.size() / 2, "policy id=\"" + id + "\"\n");
        std::string err;
        for (const auto &r : parse(junk, &err))
            EXPECT_TRUE(vault::is_valid_container_id(r.container_id));
    }
}

TEST(LoadBadInput, PiecesOfAnySizeGiveTheRecordsAndMessagesOfOnePiece) {
    // Lines cut anywhere by the pieces: in an identifier, between the
    // newlines of a run, right after a NUL, in the unfinished last line.
    std::string bad = makeId(0xbad);
    bad[7] = 'q';
    std::string text = kHead + storeText({makePolicy(makeId(1), 2, 1, 0, 1)}).substr(kHead.size()) + "\n\n\n" +
                       policyLine("id=\"" + bad + "\"") + "  <policy id=\"" + makeId(2) + "\" global=\"4\"" +
                       std::string(1, '\0') + " exec=\"1\"/>\n" + std::string(300, 'x') + "policy id=" + makeId(3) +
                       " net=3\n\n" + policyLine("id=\"" + makeId(4) + "\" file=\"1\"").substr(0, 90);
    std::string wholeErr;
    size_t wholeUnread = 0;
    auto whole = parse(text, &wholeErr, 0, &wholeUnread);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(wholeErr, "Invalid container ID in XML: " + bad + "\n");
    EXPECT_EQ(wholeUnread, 2u);  // the bad identifier, the element cut by the NUL
    for (size_t piece : {1, 2, 3, 7, 64, 73, 100, 255}) {
        std::string err;
        size_t unread = 0;
        EXPECT_EQ(bytesOf(parse(text, &err, piece, &unread)), bytesOf(whole)) << "pieces of " << piece;
        EXPECT_EQ(err, wholeErr) << "pieces of " << piece;
        EXPECT_EQ(unread, wholeUnread) << "pieces of " << piece;
    }
}

// A whole line as save writes it is read in one pass; fed a byte at a time
// the same line takes the general path. Near misses of that line must come
// out of both the same: the record, the message, the count unread.
TEST(LoadFormat, LinesLikeThoseSaveWritesReadAsTheGeneralPathReadsThem) {
    const std::string line = storeText({makePolicy(makeId(7), 2, 1, 0, 3)}).substr(kHead.size(), 119);
    ASSERT_EQ(line.size(), 119u);
    ASSERT_EQ(line.back(), '\n');
    auto at = [&](const char *attr) { return line.find(std::string(attr) + "=\"") + std::strlen(attr) + 2; };
    auto with = [&](size_t pos, const std::string &bytes) {
        return std::string(line).replace(pos, bytes.size(), bytes);
    };
    const std::string id = makeId(7);
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::string line;
        size_t records;
    };
    std::vector<Case> cases = {
        {line, 1},
        {with(at("global"), "0"), 1},
        {with(at("global"), "4"), 1},
        {with(at("global"), "3"), 0},
        {with(at("exec"), "4"), 0},
        {with(at("file"), "/"), 0},  // the byte below '0'
        {with(at("net"), "\""), 0},
        {with(at("id"), upper), 1},
        {with(at("id") + 63, "g"), 0},
        {with(at("id"), "0x"), 0},
        {with(at("id") + 5, std::string(1, '\0')), 0},
        {with(2, "<Policy"), 0},
        {with(at("global") - 3, "l"), 1},  // "globll": global is missing, so 0
        {with(at("net") - 5, "\t"), 1},
        {with(118, "\r") + "\n", 1},
        {with(117, " "), 0},  // "/ \n": the element is not closed
        {std::string(line).insert(at("file"), "0"), 1},
    };
    // The bytes next to the digits' and letters' ranges, and one past ASCII,
    // in each sixteen-byte part of the identifier.
    for (char bad : {'/', ':', '@', 'G', '`', 'g', '\xe9'})
        for (size_t pos : {0, 15, 16, 31, 32, 47, 48, 63})
            cases.push_back({with(at("id") + pos, std::string(1, bad)), 0});
    for (const auto &c : cases) {
        SCOPED_TRACE(vrex::sys::escaped(c.line));
        const std::string text = kHead + c.line + c.line + kTail;  // the copy is a duplicate
        std::string wholeErr, byteErr;
        size_t wholeUnread = 0, byteUnread = 0;
        auto whole = parse(text, &wholeErr, 0, &wholeUnread);
        EXPECT_EQ(whole.size(), c.records);
        EXPECT_EQ(bytesOf(parse(text, &byteErr, 1, &byteUnread)), bytesOf(whole));
        EXPECT_EQ(byteErr, wholeErr);
        EXPECT_EQ(byteUnread, wholeUnread);
    }
}

// The duplicate index hashes a sample of each id and turns to the whole id
// when ids share that sample. Whichever hash it ends on, it finds the same
// earlier copies as a plain set does, looked up directly or through a load,
// copies before and after the turn included.
TEST(DuplicateIndex, FindsEveryEarlierCopyWhetherItHashesASampleOrTheWholeId) {
    std::mt19937_64 gen(7);
    auto digest = [&gen](size_t) {
        std::string id(64, '0');
        for (char &c : id)
            c = "0123456789abcdef"[gen() % 16];
        return id;
    };
    // Numbered on the right: the last 16 bytes are all alike.
    auto sharedTail = [](size_t n) {
        std::string id = makeId(n);
        std::reverse(id.begin(), id.end());
        return id;
    };
    struct Case {
        const char *name;
        std::function<std::string(size_t)> id;
        size_t ids;
        bool wholeIds;
    };
    const Case cases[] = {
        {"digests", digest, 2500, false},
        {"numbered on the left", [](size_t n) { return makeId(n); }, 2500, false},
        {"sharing their tail, a short run", sharedTail, 40, false},
        {"sharing their tail", sharedTail, 2500, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every seventh line repeats an earlier id, from the first lines on.
        std::vector<_ContainerPolicy> lines;
        for (size_t i = 0; i < c.ids; ++i) {
            lines.push_back(makePolicy(c.id(i), 2, 1, 0, 1));
            if (i % 7 == 3)
                lines.push_back(makePolicy(lines[i / 2].container_id, 0, 0, 1, 0));
        }
        std::map<std::string, int> firstAt;
        std::vector<_ContainerPolicy> kept;
        std::vector<int> expected;
        std::set<int> duplicated;
        size_t laterCopies = 0;
        for (const auto &rec : lines) {
            auto [it, added] = firstAt.emplace(rec.container_id, static_cast<int>(kept.size()));
            expected.push_back(added ? -1 : it->second);
            if (added) {
                kept.push_back(rec);
            } else {
                ++laterCopies;
                duplicated.insert(it->second);
            }
        }

        // The records indexed so far are the first ones kept.
        vault::RecordIdIndex index;
        ASSERT_EQ(index.reserve(kept.size()), 0);
        for (size_t i = 0, indexed = 0; i < lines.size(); ++i) {
            ASSERT_EQ(index.findOrAdd(kept.data(), lines[i], static_cast<int>(indexed)), expected[i]) << i;
            indexed += expected[i] < 0 ? 1 : 0;
        }
        EXPECT_EQ(index.hashesWholeIds(), c.wholeIds);

        const std::string text = storeText(lines);
        vault::StoreParser parser(true);
        ASSERT_EQ(parser.reserveFor(text.size()), 0);
        ASSERT_EQ(parser.feed(text.data(), text.size()), 0);
        ASSERT_EQ(parser.finish(), 0);
        EXPECT_EQ(parser.duplicates().laterCopies, laterCopies);
        EXPECT_EQ(parser.duplicates().ids, duplicated.size());
        const int count = parser.count();
        vrex::sys::MallocPtr<_ContainerPolicy> records(parser.take());
        EXPECT_EQ(bytesOf(records.get(), count), bytesOf(kept));
    }
}

// Elements a save would lose: each is counted, and never loaded in part.
TEST(UnreadElements, AStoreOnOneLineLoadsNothingAndCountsEveryElement) {
    std::string a = makeId(0xa), b = makeId(0xb);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><container_policies><policy id=\"" + a +
                       "\" global=\"2\" exec=\"1\" net=\"1\" file=\"1\"/><policy id=\"" + b +
                       "\" global=\"4\" exec=\"0\" net=\"0\" file=\"0\"/></container_policies>\n";
    size_t unread = 0;
    EXPECT_TRUE(parse(text, nullptr, 0, &unread).empty());
    EXPECT_EQ(unread, 2u);
}

TEST(UnreadElements, OnlyTheFirstOfTwoElementsOnALineIsLoaded) {
    std::string a = makeId(0xa), b = makeId(0xb);
    size_t unread = 0;
    auto recs =
        parse(kHead + "  <policy id=\"" + a + "\" global=\"2\"/><policy id=\"" + b + "\" global=\"4\"/>\n" + kTail,
              nullptr, 0, &unread);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(std::string(recs[0].container_id), a);
    EXPECT_EQ(unread, 1u);
}

TEST(UnreadElements, AnElementSpreadOverLinesIsNotLoadedWithItsSwitchesAsZero) {
    std::string a = makeId(0xa), b = makeId(0xb);
    std::string text = kHead + "  <policy id=\"" + a + "\" global=\"4\"\n      exec=\"1\" net=\"1\" file=\"1\"/>\n" +
                       "  <policy\n      id=\"" + b + "\" global=\"2\"/>\n" + "  <policy id=\"" + b +
                       "\" global=\"2\">\n  </policy>\n" + kTail;
    size_t unread = 0;
    EXPECT_TRUE(parse(text, nullptr, 0, &unread).empty());
    EXPECT_EQ(unread, 3u);
}

TEST(UnreadElements, ElementsSkippedForTheirIdentifierAreCounted) {
    std::string a = makeId(0xa);
    std::string err;
    size_t unread = 0;
    // "id" is found first inside "uid": the identifier read is "0".
    auto recs = parse(kHead + policyLine("uid=\"0\" id=\"" + a + "\" global=\"2\"") + policyLine("global=\"2\"") +
                          policyLine("id=\"" + std::string(63, 'f') + "\"") + kTail,
                      &err, 0, &unread);
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(unread, 3u);
    EXPECT_EQ(err, "Invalid container ID in XML: 0\nInvalid container ID in XML: " + std::string(63, 'f') + "\n");
}

TEST(UnreadElements, OnlyPolicyElementsCount) {
    std::string a = makeId(0xa), b = makeId(0xb);
    // Other elements whose names start alike, closing tags, a comment about
    // policies, and an element closed by its end tag on the same line.
    std::string text = kHead + "<policyList>\n</policy>\n<!-- one policy per line -->\n<policy_set id=\"" + a +
                       "\"/>\n<policy id=\"" + b + "\" global=\"4\"></policy>\n" + kTail;
    size_t unread = 7;
    auto recs = parse(text, nullptr, 0, &unread);
    EXPECT_EQ(unread, 0u);
    ASSERT_EQ(recs.size(), 2u);  // the scanner's rules are unchanged: any line with "policy" and an id
    EXPECT_EQ(std::string(recs[1].container_id), b);
    EXPECT_EQ(recs[1].global_switch, 4);

    std::vector<_ContainerPolicy> saved;
    for (unsigned i = 0; i < 40; ++i)
        saved.push_back(makePolicy(makeId(i), i % 3 * 2, i % 4, 0, 1));
    parse(storeText(saved), nullptr, 0, &unread);
    EXPECT_EQ(unread, 0u) << "a store the store wrote reads whole";
}

TEST(LoadFile, MissingFileIsAnEmptyStoreWithoutMessage) {
    TempDir dir;
    _ContainerPolicy *recs = reinterpret_cast<_ContainerPolicy *>(0x1);
    int count = 7;
    CaptureOutput cap;
    EXPECT_EQ(vault::load(dir.file("container.xml").c_str(), &recs, &count), 0);
    EXPECT_EQ(recs, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cap.out() + cap.err(), "");
}

TEST(LoadFile, EmptyOrHeaderOnlyFileLoadsZeroWithMessage) {
    TempDir dir;
    std::string path = dir.file("container.xml");
    for (const std::string &text : {std::string(), kHead + kTail}) {
        writeFile(path, text);
        _ContainerPolicy *recs = nullptr;
        int count = -1;
        CaptureOutput cap;
        EXPECT_EQ(vault::load(path.c_str(), &recs, &count), 0);
        EXPECT_EQ(recs, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(cap.out(), "Successfully loaded 0 policies from " + path + "\n");
    }
}

TEST(LoadFile, AnUnreadablePathIsAReadFailureSayingWhyWithEmptyResult) {
    TempDir dir;
    std::string target = dir.file("real.xml");
    writeFile(target, storeText({makePolicy(makeId(1), 2, 1, 1, 1)}));
    std::string link = dir.file("link.xml"), fifo = dir.file("fifo.xml"), sub = dir.file("sub.xml");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // must not block: no writer ever comes
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::pair<std::string, const char *> cases[] = {
        {link, "a symbolic link, which is not followed"},
        {fifo, "not a regular file"},
        {sub, "not a regular file"},
        {target + "/under.xml", "Not a directory"}};  // the system's reason
    for (const auto &[path, why] : cases) {
        _ContainerPolicy *recs = nullptr;
        int count = -1;
        CaptureOutput cap;
        EXPECT_EQ(vault::load(path.c_str(), &recs, &count), -1);
        EXPECT_EQ(recs, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(cap.err(), "Failed to read XML file: " + path + ": " + why + "\n");
        EXPECT_EQ(cap.out(), "");
    }
}

TEST(LoadFile, NullResultPointersAreRejected) {
    _ContainerPolicy *recs = nullptr;
    int count = 0;
    CaptureOutput cap;
    EXPECT_EQ(vault::load("/nonexistent/container.xml", nullptr, &count), -1);
    EXPECT_EQ(vault::load("/nonexistent/container.xml", &recs, nullptr), -1);
    EXPECT_EQ(cap.err(), "Invalid parameters\nInvalid parameters\n");
}

TEST(LoadFile, ReadingInPiecesCutsLinesAsParsingInOnePiece) {
    // Lines of every length cross the read-piece boundaries; one line is far
    // longer than a piece; the last line has no newline.
    std::mt19937 gen(7);
    std::string text = kHead;
    for (int i = 0; text.size() < 600000; ++i) {
        std::string id = makeId(static_cast<unsigned long>(i));
        if (i % 97 == 0)
            id[5] = 'x';
        text += std::string(gen() % 40, ' ') + "<policy id=\"" + id + "\" global=\"" + std::to_string(gen() % 3 * 2) +
                "\" exec=\"" + std::to_string(i % 4) + "\"/>" + std::string(gen() % 3 + 1, '\n');
        if (i == 1000)
            text += std::string(200000, 'p') + "olicy id=\"" + makeId(0xfffff) + "\"\n";
    }
    text += "<policy id=\"" + makeId(0xeee) + "\" net=\"1\"";
    TempDir dir;
    std::string path = dir.file("container.xml");
    writeFile(path, text);

    std::string parseErr;
    size_t unread = 0;
    auto expected = parse(text, &parseErr, 0, &unread);
    ASSERT_GT(expected.size(), 3000u);
    ASSERT_GT(unread, 30u);  // every 97th identifier is bad
    _ContainerPolicy *recs = nullptr;
    int count = 0;
    CaptureOutput cap;
    ASSERT_EQ(vault::load(path.c_str(), &recs, &count), 0);
    EXPECT_EQ(cap.err(), parseErr + "Warning: " + std::to_string(unread) + " policy elements in " + path +
                             " could not be read; the file must hold one policy per line\n");
    EXPECT_EQ(cap.out(), "Successfully loaded " + std::to_string(expected.size()) + " policies from " + path + "\n");
    EXPECT_EQ(bytesOf(recs, count), bytesOf(expected));
    std::free(recs);
}
