// The JSON format of the event log, the counts of what writes no event, and
// the configuration keys that choose them: hostile values stay one JSON
// string each and read back as they were, every container record that
// writes nothing has a reason, and the repeats tally stays bounded.
#include "audit_lines.h"
#include "record/audit_record.h"
#include "program/config.h"
#include "identity/event_counts.h"
#include "identity/event_identity.h"
#include "render/json_record.h"
#include "render/event_json.h"
#include "log_fixture.h"
#include "write/container_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace vrex::testing {
namespace {

class JsonOutputTest : public LoggedTest {
protected:
    void SetUp() override { converter().setOutputFormat(OutputFormat::Json, "host\"1"); }
    LogConverter &converter() { return converter_; }
    std::string convert(const std::string &line, LogConverter::ParseResult *result = nullptr) {
        LogConverter::ParseResult local;
        LogConverter::ParseResult &r = result ? *result : local;
        converter().parseLineInto(line, r);
        std::string out;
        if (!converter().convertInto(r, out))
            out.clear();
        return out;
    }

    LogConverter converter_{logger_};
};

TEST_F(JsonOutputTest, AnEventIsOneObjectWithItsKeysInOrder) {
    const std::string line = "type=VREX_AVC msg=audit(1700000008.1:42): avc:  denied  { WRITE  } for pid=1234 "
                             "comm=\"bash\" name=\"/etc/passwd\" exe=\"/usr/bin/bash\" container_id=" +
                             std::string(kContainerId);
    EXPECT_EQ(convert(line), "{\"record\":\"event\",\"time\":\"2023-11-14T22:13:28.100Z\",\"host\":\"host\\\"1\","
                             "\"container_id\":\"" +
                                 std::string(kContainerId) +
                                 "\",\"event\":\"filectl\",\"status\":\"enforcing\",\"path\":\"/etc/passwd\","
                                 "\"operation\":\"write\",\"pid\":1234,\"comm\":\"bash\",\"exe\":\"/usr/bin/bash\","
                                 "\"serial\":42,\"type\":\"VREX_AVC\"}");
    // What the record does not carry is left out; a pid that is no number
    // is no JSON number either.
    EXPECT_EQ(convert("type=VREX_NETCTL msg=audit(1700000009:x): avc: detected { connect } for pid=07x "
                      "proc_path=2F62696E2F6E63 container_id=c"),
              "{\"record\":\"event\",\"time\":\"2023-11-14T22:13:29.000Z\",\"host\":\"host\\\"1\","
              "\"container_id\":\"c\",\"event\":\"netctl\",\"status\":\"permissive\",\"path\":\"/bin/nc\","
              "\"operation\":\"connect\",\"type\":\"VREX_NETCTL\"}");
}

// Every form of audit time the parser reads gives its millisecond.
TEST_F(JsonOutputTest, MillisecondOfEachFormOfAuditTime) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1700000008.1", "28.100Z"},
        {"1700000008.12345", "28.123Z"},
        {"1700000008", "28.000Z"},
        {"1700000008123", "28.123Z"},
        {" 1700000008.5", "28.500Z"},
        {"+1700000008.05", "28.050Z"},
        {"0000000001700000008123", "28.123Z"},  // milliseconds past 18 digits, zeros in front
        {"10000000000.7", "40.700Z"},           // the last number read as seconds
        {"10000000001", "40.001Z"},             // the first read as milliseconds
        {"1700000008.123", "28.123Z"},          // the kernel's two forms, read at once
        {"1700000008.12x", "28.120Z"},          // and near misses of them, read by the rules
        {"1700000008.1x", "28.100Z"},
    };
    int n = 0;
    for (const auto &[stamp, ms] : cases) {
        const std::string out = convert("type=VREX_AVC msg=audit(" + stamp + ":1): avc: denied { write } name=\"/m\" " +
                                        "container_id=ms" + std::to_string(n++));
        const std::size_t at = out.find("\"time\":\"");
        ASSERT_NE(at, std::string::npos) << stamp;
        EXPECT_EQ(out.substr(at + 8 + 17, ms.size()), ms) << stamp << " in " << out;
    }
}

// Names a container chooses: each stays one string that reads back as the
// bytes it was, and two different names never give the same string.
TEST_F(JsonOutputTest, HostileNamesStayOneStringAndReadBackExactly) {
    const std::vector<std::string> names = {
        "a\"b,c\\d",
        "\n{\"record\":\"event\"}",
        std::string("nul\0x", 5),
        "\xc2\x85"
        "c1",
        "\xe2\x80\xae"
        "bidi",
        "\xe2\x80\xa8"
        "sep",
        "\xff\xfe",
        "\\xff",
        "\xc3\xbf",
        "\\x5c",
        "\\",
        "\xed\xa0\x80"
        "surrogate",
    };
    std::set<std::string> rendered;
    for (const std::string &name : names) {
        std::string hex;
        for (unsigned char c : "/" + name)
            hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
        LogConverter::ParseResult result;
        converter().startAfresh();
        const std::string out = convert(avcLine(kContainerId, "write", hex), &result);
        ASSERT_FALSE(out.empty()) << hex;
        for (unsigned char c : out)
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << hex << ": " << out;
        EXPECT_EQ(out.find("\xc2\x85"), std::string::npos);
        EXPECT_EQ(out.find("\xe2\x80"), std::string::npos);
        EventIdentity back;
        ASSERT_EQ(parseJsonRecord(out, &back), JsonRecord::Event) << out;
        EXPECT_TRUE(back == identityOf(result)) << out;
        const std::size_t at = out.find("\"path\":"), end = out.find(",\"operation\"");
        rendered.insert(out.substr(at, end - at));
    }
    EXPECT_EQ(rendered.size(), names.size()) << "two names gave the same string";
}

// The replay reads back only what the writer makes: a written line, changed
// in any way the writer never writes, is refused rather than read as an
// event or a repeats record.
TEST_F(JsonOutputTest, ALineTheWriterCannotMakeIsNotReadBack) {
    const std::string line = convert(avcLine(kContainerId, "write", "\"/a\""));
    EventIdentity back;
    ASSERT_EQ(parseJsonRecord(line, &back), JsonRecord::Event) << line;
    const auto changed = [&line](std::string_view from, std::string_view to) {
        std::string out = line;
        const std::size_t at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? std::string() : out.replace(at, from.size(), to);
    };
    std::vector<std::string> refused = {
        changed("\"path\":\"/a\"", "\"path\":{\"p\":\"/a\"}"),
        changed("\"path\":\"/a\"", "\"path\":[\"/a\"]"),
        changed("\"path\":\"/a\"", "\"path\":\"/a\",\"path\":\"/b\""),
        changed("\"host\":", "\"host\":\"h\",\"host\":"),
        changed("\"path\":\"/a\"", "\"path\":1"),
        changed("\"path\":\"/a\"", "\"path\":null"),
        changed("\"path\":\"/a\"", "\"path\":\"/a\",\"pid\":-1"),
        changed("\"path\":\"/a\"", "\"path\":\"/a\",\"pid\":1.5"),
        changed("\"path\":\"/a\"", "\"path\":\"/a\",\"pid\":true"),
        changed("\"path\":\"/a\"", "\"path\":\"/\\ud800\""),
        changed("\"path\":\"/a\"", "\"path\":\"/\\q\""),
        changed("\"path\":\"/a\"", "\"path\":\"/\\\\xzz\""),
        changed("\"path\":\"/a\"", "\"path\":\"/\x01\""),
        changed("\"path\":\"/a\"", "\"path\": \"/a\""),
        changed("\"path\":\"/a\"", "\"path\":\t\"/a\""),
        changed("\"path\":\"/a\"", "\"path\":\"/a\"\r"),
        changed("\"path\":\"/a\"", "\"path\":\"/a"),
        " " + line,
        line + " ",
        line + "{}",
        line.substr(0, line.size() - 1),
    };
    std::string repeats;
    appendRepeatsRecord(&repeats, "\"h\"", nullptr, 3, 2, 7, 0, 0);
    RepeatTally::Entry counted;
    ASSERT_EQ(parseJsonRecord(repeats, &back, &counted), JsonRecord::Repeats) << repeats;
    for (std::string_view count : {"-7", "{\"n\":7}", "[7]"})
        refused.push_back(std::string(repeats).replace(repeats.find("7,"), 1, count));
    for (const std::string &hostile : refused)
        EXPECT_EQ(parseJsonRecord(hostile, &back, &counted), JsonRecord::Other) << hostile;
}

// A line in the writer's own form is read without the JSON library, and
// must mean what the library reads in it. Each line here is one that a
// reading of the writer's form alone would take for something else (an
// escape it does not write, a key more, a byte that is not UTF-8): both
// readers give the record and the path listed.
TEST_F(JsonOutputTest, TheWritersFormIsReadAsTheJsonLibraryReadsIt) {
    const std::string line = convert(avcLine(kContainerId, "write", "\"/a\"") + " pid=12");
    ASSERT_NE(line.find("\"path\":\"/a\",\"operation\":\"write\",\"pid\":12,"), std::string::npos) << line;
    const auto changed = [&line](std::string_view from, const std::string &to) {
        return std::string(line).replace(line.find(from), from.size(), to);
    };
    const auto path = [&changed](const std::string &to) { return changed("\"path\":\"/a\"", "\"path\":" + to); };
    std::string repeats, overflowing;
    const std::string id = "c\xff";
    appendRepeatsRecord(&repeats, "\"h\"", &id, 3, 2, 7, 0, 0);
    appendRepeatsRecord(&overflowing, "\"h\"", &id, 3, 2, 1844674407370955161u, 0, 0);
    struct Case {
        std::string line;
        JsonRecord record;
        std::string path;  // of an event
    };
    const std::vector<Case> cases = {
        {path("\"/a\\\"b\""), JsonRecord::Event, "/a\"b"},
        {path("\"/a\\\\x5c\\\\xff\\u007f\""), JsonRecord::Event, "/a\\\xff\x7f"},
        {path("\"/\\u00ff\""), JsonRecord::Event, "/\xc3\xbf"},
        {path("\"/\\u005cx41\""), JsonRecord::Event, "/A"},
        {path("\"/\\ud83d\\ude00\""), JsonRecord::Event, "/\xf0\x9f\x98\x80"},
        {path("\"/\xe2\x80\xa8\""), JsonRecord::Event, "/\xe2\x80\xa8"},
        {path("\"/\\/\\u007F\""), JsonRecord::Event, "//\x7f"},
        {changed("\"event\":\"filectl\"", "\"event\":\"f\\u0069lectl\""), JsonRecord::Event, "/a"},
        {changed("\"pid\":12", "\"pid\":1,\"p\\u0069d\":2"), JsonRecord::Other, ""},
        {changed("\"pid\":12", "\"pid\":012"), JsonRecord::Other, ""},
        {path("\"/\\\\xFF\""), JsonRecord::Other, ""},
        {path("\"/\xff\""), JsonRecord::Other, ""},
        {path("\"/a\",\"p\\u0061th\":\"/b\""), JsonRecord::Other, ""},
        {line.substr(0, line.size() - 1) + ",\"path\":\"/b\"}", JsonRecord::Other, ""},
        {line + "}", JsonRecord::Other, ""},
        {repeats, JsonRecord::Repeats, ""},
        {std::string(repeats).replace(repeats.find(":7,"), 3, ":\"7\","), JsonRecord::Repeats, ""},
        {std::string(overflowing).replace(overflowing.find("161,"), 3, "1616"), JsonRecord::Other, ""},
    };
    for (const Case &c : cases) {
        EventIdentity event, byLibrary;
        RepeatTally::Entry counted, countedByLibrary;
        const JsonRecord record = parseJsonRecord(c.line, &event, &counted);
        EXPECT_EQ(record, c.record) << c.line;
        EXPECT_EQ(parseJsonRecordByLibrary(c.line, &byLibrary, &countedByLibrary), record) << c.line;
        if (record == JsonRecord::Event) {
            EXPECT_EQ(event.path, c.path) << c.line;
            EXPECT_TRUE(event == byLibrary) << c.line;
        } else if (record == JsonRecord::Repeats) {
            EXPECT_EQ(counted, countedByLibrary) << c.line;
        }
    }
    EventIdentity ignored;
    RepeatTally::Entry counted;
    ASSERT_EQ(parseJsonRecord(repeats, &ignored, &counted), JsonRecord::Repeats);
    EXPECT_EQ(counted, (RepeatTally::Entry{false, id, 3, 2, 7, 0, 0}));
}

// The container's names follow its id, are asked for only for an event that
// is written (not a repeat), and stay out of what the replay compares:
// both readers give the same event with or without them, the quicker one
// only for the writer's order.
TEST_F(JsonOutputTest, ContainerNamesFollowTheIdOutsideTheIdentity) {
    struct Names final : EventNames {
        std::string members;
        int asked = 0;
        std::string_view membersFor(std::string_view) override {
            ++asked;
            members.clear();
            appendContainerMembers(&members, "web\"1", "",
                                   "p,o\x01"
                                   "d\xe2\x80\xae",
                                   "ns");
            return members;
        }
    } names;
    const std::string audit = avcLine(kContainerId, "write", "\"/a\"");
    const std::string plain = convert(audit);
    converter().startAfresh();
    converter().setEventNames(&names);
    const std::string named = convert(audit);
    EXPECT_EQ(convert(audit), "") << "a repeat";
    EXPECT_EQ(names.asked, 1);
    converter().setEventNames(nullptr);
    const std::string members = ",\"container_name\":\"web\\\"1\",\"pod\":\"p,o\\u0001d\\u202e\",\"namespace\":\"ns\"";
    ASSERT_EQ(named, std::string(plain).insert(plain.find(",\"event\":"), members));

    const auto moved = std::string(named).replace(named.find(",\"namespace\""), 0, ",\"image\":\"i\"");
    const auto twice = std::string(named).replace(named.find(",\"pod\""), 0, ",\"container_name\":\"x\"");
    const auto after = std::string(plain).insert(plain.find(",\"operation\""), ",\"container_name\":\"x\"");
    EventIdentity expected;
    ASSERT_EQ(parseJsonRecord(plain, &expected), JsonRecord::Event);
    const struct {
        std::string line;
        bool writtenForm;
        JsonRecord record;
    } cases[] = {
        {named, true, JsonRecord::Event},
        {moved, false, JsonRecord::Event},
        {after, false, JsonRecord::Event},
        {twice, false, JsonRecord::Other},
    };
    for (const auto &c : cases) {
        EventIdentity quick, byLibrary;
        EXPECT_EQ(isWrittenForm(c.line), c.writtenForm) << c.line;
        EXPECT_EQ(parseJsonRecord(c.line, &quick), c.record) << c.line;
        EXPECT_EQ(parseJsonRecordByLibrary(c.line, &byLibrary), c.record) << c.line;
        if (c.record == JsonRecord::Event) {
            EXPECT_TRUE(quick == expected) << c.line;
            EXPECT_TRUE(byLibrary == expected) << c.line;
        }
    }
}

// A record's place comes right after its record key; both readings take
// it, take the record as they did without it (lines of the previous version
// have none), and give no place for one that is malformed.
TEST_F(JsonOutputTest, ThePlaceFollowsTheRecordKeyAndReadsBackInBothReadings) {
    const std::string event = convert(avcLine(kContainerId, "write", "\"/a\"") + " pid=12");
    std::string repeats;
    appendRepeatsRecord(&repeats, "\"h\"", nullptr, 3, 2, 7, 0, 0);
    const std::string stream = newStreamId();
    ASSERT_TRUE(isStreamId(stream)) << stream;
    EXPECT_NE(newStreamId(), stream) << "drawn at random";
    struct Case {
        std::string record;  // as the converter renders it
        std::uint64_t seq;
        std::string stream;
        bool placed;  // the place reads back
    };
    const std::vector<Case> cases = {
        {event, 1, stream, true},    {event, UINT64_MAX, stream, true},
        {repeats, 42, stream, true}, {event, 7, stream.substr(1) + "g", false},
        {repeats, 7, "", false},
    };
    for (const Case &c : cases) {
        std::string line;
        placeRecord(&line, c.record, c.seq, c.stream);
        const std::string key = c.record.substr(0, c.record.find(','));
        const std::string place = ",\"seq\":" + std::to_string(c.seq) + ",\"stream\":\"" + c.stream + "\"";
        EXPECT_EQ(line, key + place + c.record.substr(key.size()));
        EventIdentity bare, byQuick, byLibrary;
        const JsonRecord kind = parseJsonRecord(c.record, &bare);
        JsonPlace quick, library, none{true, 9, "x"};
        EXPECT_EQ(parseJsonRecord(line, &byQuick, nullptr, &quick), kind) << line;
        EXPECT_EQ(parseJsonRecordByLibrary(line, &byLibrary, nullptr, &library), kind) << line;
        EXPECT_EQ(parseJsonRecord(c.record, &bare, nullptr, &none), kind) << "without a place";
        EXPECT_FALSE(none.given);
        EXPECT_EQ(quick.given, c.placed) << line;
        EXPECT_EQ(library.given, c.placed) << line;
        if (c.placed) {
            EXPECT_EQ(quick.seq, c.seq);
            EXPECT_EQ(quick.stream, c.stream);
            EXPECT_EQ(library.seq, c.seq);
            EXPECT_EQ(library.stream, c.stream);
        }
        if (kind == JsonRecord::Event) {
            EXPECT_TRUE(byQuick == bare) << line;
            EXPECT_TRUE(byLibrary == bare) << line;
        }
    }
}

// A network record's connection follows its path: which of the source and
// the destination is the far end goes by the operation, the AppArmor-style
// and SELinux-style names are read too, only fields outside quoted values count (the first of
// two), a value longer than any address is left out, a port is a JSON number
// only when it is one. Both readers read each object back as its event, the
// quick one without the JSON library; the line format is as before.
TEST_F(JsonOutputTest, ANetworkRecordCarriesItsConnectionAfterItsPath) {
    const std::string out = "saddr=172.17.0.3 sport=48122 daddr=203.0.113.7 dport=443 proto=tcp";
    const std::string outbound = R"(,"remote_addr":"203.0.113.7","remote_port":443,"local_addr":"172.17.0.3",)"
                                 R"("local_port":48122,"protocol":"tcp")";
    const std::string inbound = R"(,"remote_addr":"172.17.0.3","remote_port":48122,"local_addr":"203.0.113.7",)"
                                R"("local_port":443,"protocol":"tcp")";
    struct Case {
        std::string op, fields, expected;
        std::string comm = "curl", proc = "/usr/bin/curl";
        std::string type = "VREX_NETCTL";
    };
    const std::vector<Case> cases = {
        {"connect", out, outbound},
        {"sendmsg", out, outbound},
        {"shutdown", out, outbound},
        {"accept", out, inbound},
        {"RECVMSG", out, inbound},
        {"listen", out, outbound},
        {"bind", "saddr=0.0.0.0 sport=8080", R"(,"local_addr":"0.0.0.0","local_port":8080)"},
        {"recvmsg", "laddr=10.0.0.2 lport=5555 faddr=2001:db8::1 fport=53 protocol=17",
         R"(,"remote_addr":"2001:db8::1","remote_port":53,"local_addr":"10.0.0.2","local_port":5555,"protocol":"17")"},
        {"connect", "", ""},
        {"connect", "dport=0 sport=65536 lport=-1", R"(,"remote_port":0,"local_port":"65536")"},
        {"connect", "dport=\"443\" daddr=1.1.1.1 daddr=2.2.2.2", R"(,"remote_addr":"1.1.1.1","remote_port":"443")"},
        {"connect", "daddr=" + std::string(257, '1') + " dport=" + std::string(256, '1'),
         R"(,"remote_port":")" + std::string(256, '1') + "\""},
        {"connect", "daddr=a\\b\x01\xff sport=x\"y,dport=9\"",
         R"(,"remote_addr":"a\\x5cb\u0001\\xff","local_port":"x\"y,dport=9\"")"},
        {"connect", "daddr=203.0.113.7", R"(,"remote_addr":"203.0.113.7")", "a daddr=6.6.6.6 dport=1", "/x sport=2"},
        {"write", "sport=1 daddr=2.2.2.2", "", "x saddr=1", "/x", "VREX_AVC"},
        // SELinux's names: "dest" and "src" are the ports, by the same sides.
        {"connect", "daddr=198.51.100.9 dest=8443 saddr=10.1.2.4 src=40000",
         R"(,"remote_addr":"198.51.100.9","remote_port":8443,"local_addr":"10.1.2.4","local_port":40000)"},
        {"accept", "daddr=10.1.2.4 dest=8443 saddr=198.51.100.9 src=40000",
         R"(,"remote_addr":"198.51.100.9","remote_port":40000,"local_addr":"10.1.2.4","local_port":8443)"},
        {"connect", "dest=1 src=2 dport=443", R"(,"remote_port":443,"local_port":2)"},
        {"connect", "dest=x9 src=70000", R"(,"remote_port":"x9","local_port":"70000")"},
        {"connect", "daddr=1.1.1.1", R"(,"remote_addr":"1.1.1.1")", "a dest=6 src=7", "/x xdest=1"},
    };
    LogConverter lineConverter(logger_);
    for (const Case &c : cases) {
        const std::string line = "type=" + c.type + " msg=audit(" + kStamp + ".500:7): avc:  denied  { " + c.op +
                                 " } for pid=1 comm=\"" + c.comm + "\" proc_path=\"" + c.proc + "\" name=\"/n\" " +
                                 c.fields + " container_id=" + kContainerId;
        const bool network = c.type == "VREX_NETCTL";
        const std::string path = network ? c.proc : "/n";
        converter().startAfresh();
        LogConverter::ParseResult result;
        const std::string json = convert(line, &result);
        EXPECT_NE(json.find("\"path\":\"" + path + "\"" + c.expected + ",\"operation\":"), std::string::npos)
            << line << "\n"
            << json;
        EventIdentity quick, byLibrary;
        EXPECT_TRUE(isWrittenForm(json) && parseJsonRecord(json, &quick) == JsonRecord::Event &&
                    parseJsonRecordByLibrary(json, &byLibrary) == JsonRecord::Event && quick == identityOf(result) &&
                    byLibrary == quick)
            << json;
        lineConverter.startAfresh();
        EXPECT_EQ(lineConverter.convertToOutputFormat(lineConverter.parseLine(line)),
                  eventLine(kContainerId, network ? "netctl" : "filectl", path))
            << line;
    }
}

TEST_F(JsonOutputTest, EveryContainerRecordWithoutAnEventHasAReason) {
    const std::string id = kContainerId;
    const std::string longPath = "\"/" + std::string(kMaxValueBytes, 'a') + "\"";
    const std::vector<std::pair<std::string, SkipReason>> cases = {
        {avcLine(id) + " container_id=" + id, SkipReason::TwoContainerIds},
        {avcLine(std::string(kMaxValueBytes + 1, 'f')), SkipReason::FieldTooLong},
        {avcLine(id, "write", longPath), SkipReason::FieldTooLong},
        {avcLine(id, "write", "\"/a\"", "denied", "soon"), SkipReason::BadTime},
        // A year before 0000 has no RFC 3339 form.
        {avcLine(id, "write", "\"/a\"", "denied", "-62167219201"), SkipReason::BadTime},
        {avcLine(id, "open"), SkipReason::UnknownEvent},
        {avcLine(id, "write", "\"/a\"", "granted"), SkipReason::UnknownStatus},
        {avcLine(id, "write", "\"\""), SkipReason::NoPath},
        // No container record: no reason.
        {avcLine(""), SkipReason::None},
        {"type=SYSCALL msg=audit(1.0:1): container_id=" + id, SkipReason::None},
    };
    for (const auto &[line, reason] : cases) {
        LogConverter::ParseResult result;
        EXPECT_EQ(convert(line, &result), "") << line.substr(0, 200);
        EXPECT_EQ(result.skip, reason) << line.substr(0, 200);
    }
    EXPECT_TRUE(converter().isContainerRecordHead(avcLine(id).substr(0, 300)));
    EXPECT_FALSE(converter().isContainerRecordHead("type=SYSCALL msg=audit(1.0:1): container_id=" + id));
}

// One count per container, event kind and status: a repeats record never
// lumps an execution or a connection in with a write.
TEST(RepeatTallyTest, CountedPerContainerKindAndStatusAndNothingIsLostPastTheLimit) {
    RepeatTally tally;
    for (std::size_t c = 0; c < kRepeatTallyContainers + 10; ++c)
        for (int r = 0; r < 2; ++r)
            tally.add("c" + std::to_string(c), 2, 1, 1000 * static_cast<std::int64_t>(c) + r);
    tally.add("c0", 1, 1, 7);
    tally.add("c0", 2, 2, 8);
    std::vector<RepeatTally::Entry> taken = tally.take();
    ASSERT_EQ(taken.size(), kRepeatTallyContainers + 3);
    EXPECT_EQ(taken[0], (RepeatTally::Entry{false, "c0", 1, 1, 1, 7, 7}));
    EXPECT_EQ(taken[1], (RepeatTally::Entry{false, "c0", 2, 1, 2, 0, 1}));
    EXPECT_EQ(taken[2], (RepeatTally::Entry{false, "c0", 2, 2, 1, 8, 8}));
    EXPECT_TRUE(taken.back().overflow);
    EXPECT_EQ(taken.back().count, 20u);
    EXPECT_TRUE(tally.take().empty());
    // Given back (a failed write), the counts join those counted since.
    tally.add("c0", 2, 1, 5);
    tally.giveBack(taken);
    std::uint64_t total = 0;
    for (const auto &e : tally.take()) {
        total += e.count;
        if (e.containerId == "c0" && e.eventType == 2 && e.statusType == 1) {
            EXPECT_EQ(e, (RepeatTally::Entry{false, "c0", 2, 1, 3, 0, 5}));
        }
    }
    EXPECT_EQ(total, 2 * (kRepeatTallyContainers + 10) + 3);
    std::string record;
    appendRepeatsRecord(&record, "\"h\"", nullptr, 3, 2, 7, 1700000008100, 1700000009999);
    EXPECT_EQ(record, "{\"record\":\"repeats\",\"host\":\"h\",\"container_id\":null,\"event\":\"netctl\","
                      "\"status\":\"permissive\",\"count\":7,"
                      "\"from\":\"2023-11-14T22:13:28.100Z\",\"to\":\"2023-11-14T22:13:29.999Z\"}");
    EventIdentity ignored;
    EXPECT_EQ(parseJsonRecord(record, &ignored), JsonRecord::Repeats);
}

// Saved with the position, the counts fit their room: containers past it
// are saved with the shared counts, none lost. A count an earlier run wrote
// comes off once, off the shared counts where the container has none.
TEST(RepeatTallyTest, SavedCountsFitTheirRoomAndAWrittenCountComesOffOnce) {
    RepeatTally tally;
    const std::string a(10, 'a'), b(10, 'b');
    tally.add(a, 2, 1, 1);
    tally.add(b, 2, 1, 2);
    tally.add(b, 3, 1, 3);
    const std::vector<RepeatTally::Entry> saved = tally.peek(kSavedEntryBytes + 2 * a.size());
    EXPECT_EQ(saved, (std::vector<RepeatTally::Entry>{
                         {false, a, 2, 1, 1, 1, 1}, {true, "", 2, 1, 1, 2, 2}, {true, "", 3, 1, 1, 3, 3}}));
    EXPECT_EQ(tally.take().size(), 3u) << "peeking takes nothing";

    RepeatTally restored;
    restored.giveBack(saved);
    restored.subtract({false, b, 2, 1, 1, 0, 0});
    restored.subtract({false, a, 2, 1, 5, 0, 0});
    EXPECT_EQ(restored.take(), (std::vector<RepeatTally::Entry>{{true, "", 3, 1, 1, 3, 3}}));
}

TEST(OutputConfigTest, FormatAndMetricsFile) {
    std::vector<std::string> warnings;
    Config config = parseConfig("output_format = json\nmetrics_file = /m.prom\n", &warnings);
    EXPECT_EQ(config.outputFormat, OutputFormat::Json);
    EXPECT_EQ(config.metricsFile, "/m.prom");
    EXPECT_TRUE(warnings.empty());
    config = parseConfig("output_format = json\noutput_format = JSON\nmetrics_file =\n", &warnings);
    EXPECT_EQ(config.outputFormat, OutputFormat::Line) << "a bad value gives the line format";
    EXPECT_EQ(config.metricsFile, "");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("line 2"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("line 2: output_format is set again, after line 1"), std::string::npos) << warnings[1];
    EXPECT_EQ(parseConfig("", nullptr).outputFormat, OutputFormat::Line);
}

}  // namespace
}  // namespace vrex::testing

namespace vrex::testing {
namespace {

// The monitor thread's side of the names: one question to the cache per
// container a second at most, found and "no such container" kept that
// second, an answer that could not be used asked again at the next event and
// counted as missed, an id the runtime cannot know never asked.
TEST(ContainerNamesTest, AnswersAreKeptASecondAndALateOrFailedOneIsAskedAgain) {
    std::atomic<int> fetched{0};
    auto fetch = [&fetched](const std::string &id) {
        ++fetched;
        runtime::LookupResult r;
        r.outcome = id[0] == 'a'   ? runtime::Outcome::Found
                    : id[0] == 'b' ? runtime::Outcome::NotFound
                                   : runtime::Outcome::Failed;
        r.failure = r.outcome == runtime::Outcome::Failed ? runtime::Failure::HttpStatus : runtime::Failure::None;
        r.info.name = "web1";
        return r;
    };
    // The cache keeps nothing for long: what is kept a second is kept here.
    // Time moves only when the test moves it; the wait for the worker is
    // long, as the worker always answers and the wait ends with its answer.
    sys::ManualSteadyTime time;
    runtime::CacheOptions options;
    options.notFoundTtl = std::chrono::milliseconds(1);
    options.foundTtl = std::chrono::milliseconds(1);
    options.time = &time;
    ContainerNames names(std::make_unique<runtime::ContainerCache>(fetch, options), std::chrono::seconds(60), time);
    const std::string found(64, 'a'), gone(64, 'b'), failing(64, 'c');
    const struct {
        std::string id;
        std::string members;
        bool missed;
        bool asks;  // the cache's worker is asked
    } events[] = {
        {found, ",\"container_name\":\"web1\"", false, true},
        {gone, "", false, true},
        {failing, "", true, true},
        {found, ",\"container_name\":\"web1\"", false, false},
        {gone, "", false, false},
        {"c1", "", false, false},
        {std::string(64, 'A'), "", false, false},
    };
    for (const auto &e : events) {
        time.advance(std::chrono::milliseconds(5));  // past the cache's answers
        const int before = fetched.load();
        names.nextEvent();
        EXPECT_EQ(names.membersFor(e.id), e.members) << e.id;
        EXPECT_EQ(names.membersFor(e.id), e.members) << "asked twice for one event";
        EXPECT_EQ(names.missed(), e.missed) << e.id;
        EXPECT_EQ(fetched.load() - before, e.asks ? 1 : 0) << e.id;
    }
    // A failed answer is asked again at the next event.
    time.advance(std::chrono::milliseconds(5));
    int before = fetched.load();
    names.nextEvent();
    names.membersFor(failing);
    EXPECT_EQ(fetched.load() - before, 1);
    EXPECT_TRUE(names.missed());
    // Kept just under a second, asked again at a second.
    time.advance(std::chrono::milliseconds(1000 - 45));
    before = fetched.load();
    names.nextEvent();
    EXPECT_EQ(names.membersFor(found), ",\"container_name\":\"web1\"");
    EXPECT_EQ(fetched.load() - before, 0) << "kept for a second";
    time.advance(std::chrono::milliseconds(50));
    before = fetched.load();
    names.nextEvent();
    EXPECT_EQ(names.membersFor(found), ",\"container_name\":\"web1\"");
    EXPECT_EQ(fetched.load() - before, 1) << "asked again after a second";
}

// The readers reuse their fields from line to line: a line read after
// another gives what it gives alone, whichever key it leaves out or gives
// in a form the writer does not write (a pod as a number).
TEST(JsonReadersTest, NothingOfTheLineBeforeIsReadAsThisOnes) {
    const std::string head = "{\"record\":\"event\",\"seq\":3,\"stream\":\"2b18328729de55831e5ca710a8fa0c08\","
                             "\"time\":\"2026-12-07T10:19:41.600Z\",\"host\":\"vm\",\"container_id\":\"b7e1\"";
    const std::string tail = ",\"event\":\"netctl\",\"status\":\"enforcing\",\"path\":\"/usr/sbin/nginx\","
                             "\"remote_addr\":\"::1\",\"remote_port\":80,\"operation\":\"accept\"";
    const std::string before = head + ",\"pod\":\"p1\",\"namespace\":\"n1\"" + tail + ",\"pid\":7,\"comm\":\"c\"}";
    const std::string lines[] = {head + ",\"pod\":5230" + tail + "}", head + tail + "}",
                                 head + ",\"namespace\":null" + tail + ",\"pid\":\"7\"}"};
    for (const std::string &line : lines) {
        for (const auto read : {&parseJsonRecord, &parseAnyJsonRecord, &parseJsonRecordByLibrary}) {
            EventIdentity identity;
            EventDetails alone, afterAnother;
            const JsonRecord record = read(line, &identity, nullptr, nullptr, &alone);
            read(before, &identity, nullptr, nullptr, &afterAnother);
            EXPECT_EQ(read(line, &identity, nullptr, nullptr, &afterAnother), record) << line;
            EXPECT_TRUE(alone == afterAnother) << line;
        }
    }
}

}  // namespace
}  // namespace vrex::testing
