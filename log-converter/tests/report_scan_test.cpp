// The report's quick reading of a JSON event line against the full reader,
// and the flat tables under it.
#include "report/flat_tables.h"
#include "report/report_reader.h"
#include "report/report_render.h"
#include "report/report_render_common.h"
#include "report/report_scan.h"

#include "identity/event_identity.h"
#include "render/json_record.h"
#include "program/report_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>
#include <tuple>

namespace vrex {
namespace {

const std::string kHead =
    R"({"record":"event","seq":7,"stream":"238dde53f342dbca67eb7c5c57e7fd5b","time":"2026-12-07T10:19:40.123Z","host":"vm","container_id":"3f2a9c0d")";
const std::string kNamed =
    R"(,"container_name":"web-1","image":"registry.example/app:1.0","pod":"web-1-abc","namespace":"shop")";
const std::string kNet =
    R"(,"event":"netctl","status":"permissive","path":"/usr/bin/curl","remote_addr":"203.0.113.9")";
const std::string kTail =
    R"(,"operation":"connect","pid":4121,"comm":"curl","exe":"/usr/bin/curl","serial":1001,"type":"VREX_AVC"})";

// The details the quick reading took are the full reader's.
void expectSameDetails(const EventView &q, const EventDetails &d) {
    EXPECT_EQ(q.operation, d.operation);
    EXPECT_EQ(q.exe, d.exe);
    EXPECT_EQ(q.comm, d.comm);
    EXPECT_EQ(q.remoteAddr, d.remoteAddr);
    EXPECT_EQ(q.remotePort, d.remotePort);
    EXPECT_EQ(q.containerName, d.containerName);
    EXPECT_EQ(q.image, d.image);
    EXPECT_EQ(q.pod, d.pod);
    EXPECT_EQ(q.kubeNamespace, d.kubeNamespace);
    EXPECT_EQ(q.host, d.host);
}

TEST(ReportScanTest, AQuickReadingIsTheFullReadersEventAndAnythingElseIsLeftToIt) {
    struct Case {
        const char *what;
        std::string line;
        bool quick;
    } cases[] = {
        {"names, connection, details", kHead + kNamed + kNet + R"(,"remote_port":443,"local_port":48122)" + kTail,
         true},
        {"a port that is no number", kHead + kNet + R"(,"remote_port":"http")" + kTail, true},
        {"an older line without place or details",
         R"({"record":"event","time":"2026-12-07T10:19:40.123Z","host":"vm","container_id":"c1","event":"filectl","status":"enforcing","path":"/etc/passwd","operation":"write"})",
         true},
        {"a stream that is no stream id",
         R"({"record":"event","seq":1,"stream":"x")" + kHead.substr(kHead.find(",\"time\"")) + kNet + kTail, true},
        {"an escaped byte in the path",
         kHead + R"(,"event":"filectl","status":"permissive","path":"/tmp/\\x1b")" + kTail, false},
        {"keys in another order", kHead + R"(,"status":"permissive","event":"filectl","path":"/tmp/a")" + kTail, false},
        {"a port with a leading zero before a string", kHead + kNet + R"(,"remote_port":0"80")" + kTail, false},
        {"a malformed time",
         R"({"record":"event","time":"2026-13-07T10:19:40.123Z","host":"vm","container_id":"c1","event":"filectl","status":"enforcing","path":"/a","operation":"write"})",
         false},
        {"an unknown control", kHead + R"(,"event":"mountctl","status":"permissive","path":"/a")" + kTail, false},
        {"bytes after the object", kHead + kNet + kTail + " ", false},
        {"the largest pid", kHead + kNet + R"(,"operation":"connect","pid":18446744073709551615})", true},
        // Numbers are read up to eight digits a word at a time.
        {"a port of one digit, a pid of seven",
         kHead + kNet + R"(,"remote_port":5,"operation":"connect","pid":1234567,"comm":"a"})", true},
        {"pids of eight and nine digits", kHead + kNet + R"(,"operation":"connect","pid":12345678,"comm":"a"})", true},
        {"a pid of nine digits", kHead + kNet + R"(,"operation":"connect","pid":987654321,"comm":"a"})", true},
        {"a port with a leading zero", kHead + kNet + R"(,"remote_port":0443,"local_port":1)" + kTail, false},
        {"a pid past 64 bits", kHead + kNet + R"(,"operation":"connect","pid":18446744073709551616})", false},
        // The cases above read kHead's second and stream; a line that
        // shares them up to a fault is still refused or read as it is.
        {"a malformed millisecond in a second read before",
         kHead.substr(0, kHead.find(".123Z")) + ".12xZ" + kHead.substr(kHead.find(".123Z") + 5) + kNet + kTail, false},
        {"a stream in capitals after it in lower case",
         R"({"record":"event","seq":7,"stream":"238DDE53F342DBCA67EB7C5C57E7FD5B")" +
             kHead.substr(kHead.find(",\"time\"")) + kNet + kTail,
         true},
        {"a byte past ASCII in a string",
         kHead + kNet +
             R"(,"operation":"connect","pid":1,"comm":"caf)"
             "\xc3\xa9"
             R"(","exe":"/x"})",
         false},
        {"a DEL among the last bytes",
         kHead + kNet +
             R"(,"operation":"connect","pid":1,"comm":"a)"
             "\x7f"
             R"("})",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EventView q;
        ASSERT_EQ(scanWrittenEvent(c.line, &q), c.quick) << c.line;
        if (!c.quick)
            continue;
        EventIdentity e;
        JsonPlace place;
        EventDetails d;
        ASSERT_EQ(parseJsonRecord(c.line, &e, nullptr, &place, &d), JsonRecord::Event);
        EXPECT_EQ(q.second, e.second);
        EXPECT_EQ(q.eventType, e.eventType);
        EXPECT_EQ(q.statusType, e.statusType);
        EXPECT_EQ(q.containerId, e.containerId);
        EXPECT_EQ(q.path, e.path);
        expectSameDetails(q, d);
        EXPECT_EQ(q.pidGiven, d.pidGiven);
        EXPECT_EQ(q.pid, d.pid);
        EXPECT_EQ(q.streamGiven, place.given);
        if (place.given) {
            EXPECT_EQ(q.stream, place.stream);
        }
    }
}

// Strings with escapes (or bytes past ASCII) read the quick way into a room
// give what the full reader gives: field by field, and as the tally of a
// log of them read both ways. An escape the writer would not write leaves
// the line to the full reader.
TEST(ReportScanTest, EscapedStringsReadQuicklyAreTheFullReadersOwn) {
    const std::string net = R"(,"event":"netctl","status":"permissive","path":"/usr/bin/curl")";
    struct Case {
        const char *what;
        std::string line;
        bool quick;
    } cases[] = {
        {"no escape", kHead + kNamed + kNet + kTail, true},
        {"a byte in the id and the path",
         R"({"record":"event","time":"2026-12-07T10:19:40.123Z","host":"vm","container_id":"c\\xfe","event":"filectl","status":"enforcing","path":"/tmp/\\xff\u001b","operation":"write"})",
         true},
        {"a quote and a character in names and details",
         kHead +
             R"(,"container_name":"x\"y","image":"r\u202e","pod":"caf)"
             "\xc3\xa9"
             R"(","namespace":"n\"")" +
             net +
             R"(,"remote_addr":"a\"b","remote_port":"p\"1","local_addr":"l\"","local_port":"q\"","protocol":"t\"","operation":"o\u0007","pid":3,"comm":"x\"y","exe":"/e\\x80","serial":2,"type":"V\""})",
         true},
        {"an escape in the host alone",
         kHead.substr(0, kHead.find("\"vm\"")) + R"("v\"m")" + kHead.substr(kHead.find("\"vm\"") + 4) + net + kTail,
         true},
        {"a byte the writer writes as a character, written as a byte",
         kHead + net + R"(,"operation":"o","comm":"\\x41"})", false},
        {"an upper-case byte", kHead + net + R"(,"operation":"o","comm":"\\xAB"})", false},
        {"a character the writer leaves plain, escaped", kHead + net + R"(,"operation":"o","comm":"\u0041"})", false},
        {"a surrogate", kHead + net + R"(,"operation":"o","comm":"\ud800"})", false},
        {"an escape cut short", kHead + net + R"(,"operation":"o","comm":"\\x4"})", false},
        {"a raw byte past ASCII that is no character",
         kHead + net +
             R"(,"operation":"o","comm":")"
             "\xff"
             R"("})",
         false},
        {"an escape in the status",
         kHead + R"(,"event":"netctl","status":"permissiv\u0065","path":"/p","operation":"o"})", false},
        {"an escape in the stream",
         R"({"record":"event","seq":7,"stream":"238dde53f342dbca67eb7c5c57e7fd5\u0062")" +
             kHead.substr(kHead.find(",\"time\"")) + net + kTail,
         false},
    };
    std::string log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The tallies below without the lines' place: the cases share one
        // seq, which would make every line after the first another record
        // under a seq already read.
        std::string unplaced = c.line;
        const std::string seqAndStream = R"("seq":7,"stream":"238dde53f342dbca67eb7c5c57e7fd5b",)";
        if (const std::size_t at = unplaced.find(seqAndStream); at != std::string::npos)
            unplaced.erase(at, seqAndStream.size());
        log += unplaced + "\n";
        EventView q;
        std::string room;
        ASSERT_EQ(scanWrittenEvent(c.line, &q, &room), c.quick) << c.line;
        EventIdentity e;
        JsonPlace place;
        EventDetails d;
        if (!c.quick)
            continue;
        ASSERT_EQ(parseJsonRecord(c.line, &e, nullptr, &place, &d), JsonRecord::Event);
        EXPECT_EQ(q.second, e.second);
        EXPECT_EQ(q.containerId, e.containerId);
        EXPECT_EQ(q.path, e.path);
        expectSameDetails(q, d);
        EXPECT_EQ(q.streamGiven, place.given);
        if (place.given) {
            EXPECT_EQ(q.seq, place.seq);
        }
    }
    // The log through the reader (quick where it can) and through the full
    // reader alone.
    ReportTally quick(ReportOptions{}), full(ReportOptions{});
    ReportReader reader(quick);
    reader.beginFile(1796638780);
    reader.feed(log + log);
    reader.endFile();
    std::string unplacedLines = log;
    for (int twice = 0; twice < 2; ++twice)
        for (std::size_t at = 0, end; (end = unplacedLines.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string_view text = std::string_view(unplacedLines).substr(at, end - at);
            ReportLine line;
            if (parseAnyJsonRecord(text, &line.identity, &line.repeats, &line.place, &line.details) !=
                JsonRecord::Event) {
                full.noteUnread();
                continue;
            }
            line.event.second = line.identity.second;
            line.event.eventType = line.identity.eventType;
            line.event.statusType = line.identity.statusType;
            line.event.containerId = line.identity.containerId;
            line.event.path = line.identity.path;
            line.event.detailed = true;
            line.event.assignFrom(line.details);
            line.event.streamGiven = line.place.given;
            line.event.stream = line.place.stream;
            line.event.seq = line.place.seq;
            line.event.line = text;
            line.kind = ReportLine::Kind::Event;
            tallyLine(full, line);
        }
    EXPECT_EQ(renderJson(quick), renderJson(full));
    EXPECT_NE(renderJson(quick).find(R"("x\"y")"), std::string::npos);
}

// A log of three containers in both formats: events read the quick way
// and the full way (an escaped path), repeats records, an unread line.
std::string mixedLog() {
    std::string log;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "c" + std::to_string(i % 3);
        const std::string path = i % 7 == 0 ? "/tmp/\\x1b" + std::to_string(i) : "/srv/f" + std::to_string(i % 5);
        log += R"({"record":"event","seq":)" + std::to_string(i + 1) +
               R"(,"stream":"238dde53f342dbca67eb7c5c57e7fd5b","time":"2026-12-07T10:19:4)" + std::to_string(i % 10) +
               R"(.123Z","host":"vm","container_id":")" + id + R"(","container_name":"web-)" + id + R"(","event":")" +
               (i % 4 == 0 ? "exectl" : "filectl") + R"(","status":")" + (i % 2 ? "permissive" : "enforcing") +
               R"(","path":")" + path + R"(","operation":"write","pid":)" + std::to_string(100 + i % 4) + "}\n";
        if (i % 13 == 0)
            log += "not an event\n";
        if (i % 11 == 0)
            log +=
                R"({"record":"repeats","host":"vm","container_id":")" + id +
                R"(","event":"filectl","status":"permissive","count":5,"from":"2026-12-07T10:19:40.000Z","to":"2026-12-07T10:19:49.000Z"})"
                "\n";
    }
    return log + "Dec 07 10:19:40,container_id=c2,Event=filectl,path=/a,status=permissive\n";
}

// The report of a log is the same however its bytes are cut into pieces:
// lines read in batches, lines that span pieces, quick and full readings
// one after the other, each line counted for its own container.
TEST(ReportScanTest, TheReportIsTheSameHoweverTheBytesArrive) {
    const std::string log = mixedLog();
    const auto report = [&log](std::size_t piece) {
        ReportTally tally(ReportOptions{});
        ReportReader reader(tally);
        reader.beginFile(1796638780);
        for (std::size_t at = 0; at < log.size(); at += piece)
            reader.feed(std::string_view(log).substr(at, piece));
        reader.endFile();
        return renderJson(tally);
    };
    const std::string whole = report(log.size());
    for (const char *id : {"\"web-c0\"", "\"web-c1\"", "\"web-c2\""})
        EXPECT_NE(whole.find(id), std::string::npos) << id;
    for (std::size_t piece : {1, 7, 300, 1000})
        EXPECT_EQ(report(piece), whole) << piece;
}

// Two readers of the same bytes, each tallying its share of the containers,
// joined, are one reader's tally: every line counted once, in one share
// (unread lines and repeats records included); near a limit the shares say
// they are not.
TEST(ReportScanTest, SharesJoinedAreOneTallyOrSayTheyAreNot) {
    const std::string log = mixedLog();
    struct Case {
        std::size_t maxKeys;
        bool one;
    } cases[] = {{1000, true}, {12, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxKeys);
        ReportOptions options;
        options.maxKeys = c.maxKeys;
        ReportTally single(options), first(options), second(options);
        ReportReader all(single), reader0(first), reader1(second);
        reader0.share(0, 2);
        reader1.share(1, 2);
        for (ReportReader *r : {&all, &reader0, &reader1}) {
            r->beginFile(1796638780);
            r->feed(log);
            r->endFile();
        }
        EXPECT_GT(first.sorted().size() * second.sorted().size(), 0u) << "both shares hold containers";
        ASSERT_EQ(first.sharesMakeOne(second), c.one);
        if (!c.one)
            continue;
        first.absorb(std::move(second));
        EXPECT_EQ(renderJson(first), renderJson(single));
        EXPECT_EQ(renderText(first), renderText(single));
    }
}

// A JSON event of container id at second s past 10:19:00 (TZ-free: UTC),
// each under a seq of its own.
std::string event(const std::string &id, const std::string &control, const std::string &status, const std::string &path,
                  int pid, int s, const std::string &name = "web") {
    static int seq = 0;
    return R"({"record":"event","seq":)" + std::to_string(++seq) +
           R"(,"stream":"238dde53f342dbca67eb7c5c57e7fd5b","time":"2026-12-07T10:19:)" +
           std::string(s < 10 ? "0" : "") + std::to_string(s) + R"(.000Z","host":"vm","container_id":")" + id +
           R"(","container_name":")" + name + R"(","event":")" + control + R"(","status":")" + status +
           R"(","path":")" + path + R"(","operation":"write","pid":)" + std::to_string(pid) + "}\n";
}

// What the report makes of logs that once came out wrong: each event
// counted once and read in any JSON spelling, counts that do not wrap, the
// window of a process that follows what ran, filters that say they matched
// nothing, and names that read differently when they differ.
TEST(ReportScanTest, EachEventCountsOnceAsWhatItSays) {
    const auto spans = [](const DenySpans &list, const std::string &path) {
        std::uint64_t n = 0;
        for (const auto &[key, span] : list)
            n += key.path == path ? span.count : 0;
        return n;
    };
    const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
    const std::string repeats =
        R"({"record":"repeats","host":"vm","container_id":"c1","event":"filectl","status":"permissive","count":)" +
        max +
        R"(,"from":"2026-12-07T10:19:40.000Z","to":"2026-12-07T10:19:49.000Z"})"
        "\n";
    struct Case {
        const char *what;
        std::string log;
        std::function<void(ReportOptions &)> options;
        std::function<void(const ReportTally &, const ContainerReport &)> check;
    } cases[] = {
        {"three identical line-format events: one would-deny row of 3",
         [] {
             std::string log;
             for (int i = 0; i < 3; ++i)
                 log += "Dec 07 10:19:40,container_id=c1,Event=filectl,path=/etc/x,status=permissive\n";
             return log;
         }(),
         nullptr,
         [](const ReportTally &, const ContainerReport &c) {
             ASSERT_EQ(c.wouldDeny.size(), 1u);
             EXPECT_EQ(c.wouldDeny.front().second.count, 3u);
         }},
        {"an event and a seal spelled with blanks between the tokens",
         R"({"record": "event", "time": "2026-12-07T10:19:40.000Z", "host": "vm", "container_id": "c1", "event": "filectl", "status": "permissive", "path": "/etc/x", "operation": "write"})"
         "\n"
         R"(  {"record":"event","time":"2026-12-07T10:19:41.000Z","host":"vm","container_id":"c1","event":"filectl","status":"enforcing","path":"/etc/y","operation":"write"})"
         "\n"
         R"({"record": "seal", "seq": 3, "stream": "238dde53f342dbca67eb7c5c57e7fd5b", "epoch": 1, "records": 2, "mac": "00"})"
         "\n",
         nullptr,
         [](const ReportTally &t, const ContainerReport &c) {
             EXPECT_EQ(t.unread(), 0u);
             EXPECT_EQ(c.counts[1][1], 1u);
             EXPECT_EQ(c.counts[1][0], 1u);
         }},
        {"repeats records that together pass 2^64-1",
         repeats + repeats + repeats + event("c1", "filectl", "permissive", "/a", 9, 40), nullptr,
         [max](const ReportTally &t, const ContainerReport &c) {
             EXPECT_EQ(c.counts[1][1], std::numeric_limits<std::uint64_t>::max());
             EXPECT_EQ(c.repeated, std::numeric_limits<std::uint64_t>::max());
             EXPECT_TRUE(t.countsCapped());
             EXPECT_NE(renderText(t).find("capped"), std::string::npos);
             EXPECT_EQ(nlohmann::json::parse(renderJson(t))["report"]["counts_capped"], true);
         }},
        {"an exec denied leaves the process in its window; a line timed before it closes nothing",
         event("c1", "exectl", "permissive", "/tmp/dropper", 5, 40) +
             event("c1", "exectl", "enforcing", "/bin/nc", 5, 41) +
             event("c1", "filectl", "permissive", "/etc/shadow", 5, 42) +
             event("c1", "exectl", "permissive", "/tmp/other", 6, 45) +
             event("c1", "filectl", "permissive", "/etc/early", 6, 44) +
             event("c1", "filectl", "permissive", "/etc/later", 6, 46),
         nullptr,
         [&spans](const ReportTally &, const ContainerReport &c) {
             EXPECT_EQ(spans(c.notHappened, "/etc/shadow"), 1u);
             EXPECT_EQ(spans(c.notHappened, "/etc/later"), 1u);
             EXPECT_EQ(spans(c.notHappened, "/etc/early"), 0u);
             EXPECT_EQ(spans(c.wouldDeny, "/etc/early"), 1u);
         }},
        {"a container asked for and one that names nothing; a window that holds nothing",
         event("c1", "filectl", "permissive", "/a", 9, 40),
         [](ReportOptions &o) {
             o.containers = {"nosuch", "web", "c"};
             ASSERT_TRUE(parseReportTime("2026-12-07T10:19:41Z", &o.since));
         },
         [](const ReportTally &t, const ContainerReport &) {
             EXPECT_FALSE(t.containerMatched(0));
             EXPECT_TRUE(t.containerMatched(1));
             EXPECT_TRUE(t.containerMatched(2));
             EXPECT_FALSE(t.windowHeldEvents());
             EXPECT_NE(renderText(t).find("No event falls in the window from 2026-12-07T10:19:41Z to the end."),
                       std::string::npos)
                 << renderText(t);
         }},
        {"a name holding an escape byte and one holding its text",
         event("c1", "filectl", "permissive", "/a", 9, 40, "web\\\\x1b[0m") +
             event("c2", "filectl", "permissive", "/a", 9, 40, "web\\\\x5cx1b[0m"),
         nullptr,
         [](const ReportTally &t, const ContainerReport &) {
             const std::string text = renderText(t), page = renderHtml(t);
             for (const char *shown : {"name web\\x1b[0m", "name web\\x5cx1b[0m"})
                 EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
             for (const char *shown : {"<b>web\\x1b[0m</b>", "<b>web\\x5cx1b[0m</b>"})
                 EXPECT_NE(page.find(shown), std::string::npos) << shown;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReportOptions options;
        if (c.options)
            c.options(options);
        ReportTally tally(options);
        ReportReader reader(tally);
        reader.beginFile(1796638780);
        reader.feed(c.log);
        reader.endFile();
        const auto containers = tally.sorted();
        if (c.options) {
            c.check(tally, ContainerReport{});
            continue;
        }
        if (containers.empty()) {
            ADD_FAILURE() << "no container counted";
            continue;
        }
        c.check(tally, *containers.front());
    }
    // A day its month lacks is no time, as any other invalid one.
    std::int64_t second = 0;
    EXPECT_FALSE(parseReportTime("2026-02-30", &second));
    EXPECT_FALSE(parseReportTime("2026-04-31T00:00:00Z", &second));
    EXPECT_TRUE(parseReportTime("2028-02-29Z", &second));
}

// A JSON event of a host's stream (a letter: its stream id is 32 of it).
std::string placed(const std::string &host, char stream, int seq, const std::string &id, const std::string &status,
                   int s = 40) {
    return R"({"record":"event","seq":)" + std::to_string(seq) + R"(,"stream":")" + std::string(32, stream) +
           R"(","time":"2026-12-07T10:19:)" + std::to_string(s) + R"(.000Z","host":")" + host +
           R"(","container_id":")" + id + R"(","event":"filectl","status":")" + status + R"(","path":"/etc/f)" +
           std::to_string(seq) + R"(","operation":"write","pid":7})" + "\n";
}
std::string seal(char stream, int seq, int records) {
    return R"({"record":"seal","seq":)" + std::to_string(seq) + R"(,"stream":")" + std::string(32, stream) +
           R"(","epoch":1,"records":)" + std::to_string(records) + R"(,"mac":")" + std::string(64, 'a') + "\"}\n";
}

// Records of several hosts as a shipper delivers them (at least once):
// each host's own containers, each record counted once, a different record
// under a seq read said, and how much of each host a seal covers; the
// --host filter. One reader and two sharing the containers agree.
TEST(ReportScanTest, AFleetCountsEachRecordOnceAndSaysWhatIsSealed) {
    struct Host {
        const char *name;
        std::uint64_t records, twice, conflicting;
        const char *sealed;
    };
    struct Case {
        const char *what;
        std::string log;
        std::vector<std::string> hosts;  // --host
        std::vector<Host> expected;
        const char *text;  // in the text rendering
    } cases[] = {
        {"one container id on two hosts is two containers; each host's seal covers its events, a seal read again "
         "changes nothing",
         placed("a", 'a', 1, "c1", "permissive") + placed("b", 'b', 1, "c1", "enforcing") +
             placed("a", 'a', 2, "c1", "permissive") + seal('a', 3, 2) + seal('b', 2, 1) +
             placed("a", 'a', 4, "c1", "permissive") + seal('a', 3, 2) + seal('a', 5, 1),
         {},
         {{"a", 3, 1, 0, "all"}, {"b", 1, 0, 0, "all"}},
         "fleet: 2 hosts"},
        {"a record delivered twice, byte for byte, counts once",
         placed("a", 'a', 1, "c1", "permissive") + placed("a", 'a', 2, "c1", "permissive") +
             placed("a", 'a', 1, "c1", "permissive") + placed("b", 'b', 1, "c2", "permissive"),
         {},
         {{"a", 2, 1, 0, "none"}, {"b", 1, 0, 0, "none"}},
         "note: 1 record arrived twice"},
        {"another record under a seq read counts once and is named",
         placed("a", 'a', 1, "c1", "permissive") + placed("a", 'a', 1, "c1", "enforcing", 41) +
             placed("b", 'b', 1, "c2", "permissive"),
         {},
         {{"a", 1, 0, 1, "none"}, {"b", 1, 0, 0, "none"}},
         "note: Host a, stream aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, seq 1: a different record"},
        {"a tail after the last seal, and records without a place (counted as they come)",
         placed("a", 'a', 1, "c1", "permissive") + seal('a', 2, 1) + placed("a", 'a', 3, "c1", "permissive") +
             R"({"record":"event","time":"2026-12-07T10:19:40.000Z","host":"b","container_id":"c2","event":"filectl","status":"permissive","path":"/x","operation":"write"})"
             "\n"
             R"({"record":"event","time":"2026-12-07T10:19:40.000Z","host":"b","container_id":"c2","event":"filectl","status":"permissive","path":"/x","operation":"write"})"
             "\n",
         {},
         {{"a", 2, 0, 0, "partly"}, {"b", 2, 0, 0, "none"}},
         "  2  none    b"},
        {"--host: that host's records only",
         placed("a", 'a', 1, "c1", "permissive") + placed("b", 'b', 1, "c1", "permissive") +
             placed("b", 'b', 2, "c2", "permissive"),
         {"b", "nosuch"},
         {{"b", 2, 0, 0, "none"}},
         "container c1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReportOptions options;
        options.hosts = c.hosts;
        ReportTally tally(options), first(options), second(options);
        ReportReader reader(tally), reader0(first), reader1(second);
        reader0.share(0, 2);
        reader1.share(1, 2);
        for (ReportReader *r : {&reader, &reader0, &reader1}) {
            r->beginFile(1796638780);
            r->feed(c.log);
            r->endFile();
        }
        ASSERT_EQ(tally.hosts().size(), c.expected.size());
        std::size_t at = 0;
        for (const auto &[name, h] : tally.hosts()) {
            const Host &want = c.expected[at++];
            EXPECT_EQ(name, want.name);
            EXPECT_EQ(h.records, want.records) << name;
            EXPECT_EQ(h.arrivedTwice + h.sealsTwice, want.twice) << name;
            EXPECT_EQ(h.conflicting, want.conflicting) << name;
            EXPECT_STREQ(sealedText(h), want.sealed) << name;
        }
        const std::string text = renderText(tally);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        // One host only: the report as it was, no fleet summary.
        EXPECT_EQ(text.find("fleet:") != std::string::npos, c.expected.size() > 1) << text;
        const nlohmann::json doc = nlohmann::json::parse(renderJson(tally));
        EXPECT_EQ(doc["hosts"].size(), c.expected.size());
        for (const auto &container : doc["containers"])
            EXPECT_TRUE(container.contains("host"));
        if (!c.hosts.empty()) {
            EXPECT_TRUE(tally.hostMatched(0));
            EXPECT_FALSE(tally.hostMatched(1));
        }
        first.absorb(std::move(second));
        EXPECT_EQ(renderJson(first), renderJson(tally));
    }
}

// The line format read fast (an escape-free value taken whole, the last
// line's time kept, containers found by their id's last bytes) gives what
// reading each line on its own gives: escapes undone, each time in the
// year and zone its own call asks for, ids that end alike kept apart.
TEST(ReportScanTest, TheLineFormatReadFastIsTheLineReadAlone) {
    const std::string tail = ",Event=filectl,path=/a,status=permissive";
    struct Case {
        std::string line;
        std::int64_t offset, near;
        bool read;
        std::int64_t second;
        std::string id, path;
    } cases[] = {
        {"Dec 31 23:59:59,container_id=c1" + tail, 0, 1798761610, true, 1798761599, "c1", "/a"},
        {"Dec 31 23:59:59,container_id=c1" + tail, 0, 1830297610, true, 1830297599, "c1", "/a"},
        {"Dec 31 23:59:59,container_id=c1" + tail, 3600, 1830297610, true, 1830297599 - 3600, "c1", "/a"},
        {"Dec 31 23:59:59,container_id=c1" + tail, 0, 0, true, -1, "c1", "/a"},
        {"Feb 29 12:00:00,container_id=c1" + tail, 0, 1835438400 + 30 * 86400, true, 1835438400, "c1", "/a"},
        {"Dec 31 23:59:59,container_id=c\\x2c1,Event=netctl,path=/tmp/x\\x2cstatus=enforcing\\x2c,status=enforcing", 0,
         1798761610, true, 1798761599, "c,1", "/tmp/x,status=enforcing,"},
        {"Dec 31 23:59:59,container_id=c1,Event=netctl,path=/tmp/\\x2,status=enforcing", 0, 0, false, 0, "", ""},
        {"Dec 31 23:59:59,container_id=c\\X2c1" + tail, 0, 0, false, 0, "", ""},
        {"Dec 31 23:59:59,container_id=c1,Event=netctl,path=\\,status=enforcing", 0, 0, false, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line + " near " + std::to_string(c.near));
        EventIdentity e;
        ASSERT_EQ(parseTextEvent(c.line, c.offset, c.near, &e), c.read);
        // In place only without an escape, and then the same values.
        TextEventView view;
        const bool inPlace = c.read && c.line.find('\\') == std::string::npos;
        ASSERT_EQ(viewTextEvent(c.line, c.offset, c.near, &view), inPlace);
        if (!c.read)
            continue;
        EXPECT_EQ(e.second, c.second);
        EXPECT_EQ(e.containerId, c.id);
        EXPECT_EQ(e.path, c.path);
        if (inPlace) {
            EXPECT_EQ(std::tie(view.second, view.containerId, view.path), std::tie(e.second, e.containerId, e.path));
        }
        // And through the report's reader, which takes either way.
        ReportTally tally(ReportOptions{});
        ReportReader reader(tally);
        reader.beginFile(c.near);
        reader.feed(c.line + "\n");
        reader.endFile();
        ASSERT_EQ(tally.sorted().size(), 1u);
        EXPECT_EQ(tally.sorted()[0]->id, c.id);
    }
    // Each kind read back by the name written for it, and no other name.
    for (int kind = 1; kind <= 4; ++kind) {
        const char *event = eventName(kind), *status = statusName(kind);
        const auto read = [](const std::string &event, const std::string &status, EventIdentity *e) {
            return parseTextEvent("Dec 07 10:19:40,container_id=c1,Event=" + event + ",path=/a,status=" + status, 0,
                                  1796638780, e);
        };
        EventIdentity e;
        EXPECT_EQ(read(event ? event : "mountctl", "permissive", &e), event != nullptr) << kind;
        EXPECT_EQ(e.eventType, event ? kind : 0) << kind;
        e = {};
        EXPECT_EQ(read("exectl", status ? status : "enforcing ", &e), status != nullptr) << kind;
        EXPECT_EQ(e.statusType, status ? kind : 0) << kind;
    }
    // Two ids with the same last eight bytes, in turn: two containers.
    std::string log;
    for (int i = 0; i < 5; ++i)
        log += "Dec 07 10:19:40,container_id=" + std::string(i % 2 ? "aaaa" : "bbbb") + "0123456789" + tail + "\n";
    ReportTally tally(ReportOptions{});
    ReportReader reader(tally);
    reader.beginFile(1796638780);
    reader.feed(log);
    reader.endFile();
    const auto sorted = tally.sorted();
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0]->id, "bbbb0123456789");
    EXPECT_EQ(sorted[0]->total(), 3u);
    EXPECT_EQ(sorted[1]->id, "aaaa0123456789");
    EXPECT_EQ(sorted[1]->total(), 2u);
}

TEST(ReportScanTest, ATableRebuiltOnGrowingKeepsTheLivingValuesOnly) {
    // Even keys die as soon as they are in; growing drops them.
    FlatIndex<std::uint32_t, std::int64_t, NumberHash> index;
    const auto alive = [](std::int64_t v) { return v >= 0; };
    for (std::uint32_t k = 0; k < 1000; ++k)
        *index.insert(k, k, alive) = k % 2 ? static_cast<std::int64_t>(k) : -1;
    EXPECT_LT(index.size(), 1000u);
    for (std::uint32_t k = 1; k < 1000; k += 2) {
        const std::int64_t *v = index.find(k);
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(*v, k);
    }
    StringPool pool;
    const std::uint32_t a = pool.add("/etc/passwd", StringPool::hashOf("/etc/passwd"));
    EXPECT_EQ(pool.find("/etc/passwd", StringPool::hashOf("/etc/passwd")), a);
    EXPECT_EQ(pool.find("/etc/shadow", StringPool::hashOf("/etc/shadow")), StringPool::kNone);
    // Texts compared and hashed in words: each length's every byte counts,
    // whichever word it falls in, and nothing past the end is read.
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string text = std::string("0123456789abcdefghijklmnopqrstuvwxyzABCDE").substr(0, n);
        const std::string copy(text.begin(), text.end());
        EXPECT_TRUE(equalText(text, copy)) << n;
        EXPECT_EQ(StringPool::hashOf(text), StringPool::hashOf(copy)) << n;
        EXPECT_FALSE(equalText(text, text + "x")) << n;
        const std::uint32_t held = pool.add(text, StringPool::hashOf(text));
        for (std::size_t at = 0; at < n; ++at) {
            std::string other = text;
            other[at] ^= 0x20;
            EXPECT_FALSE(equalText(text, other)) << n << " " << at;
            EXPECT_NE(pool.find(other, StringPool::hashOf(other)), held) << n << " " << at;
        }
        EXPECT_EQ(pool.find(copy, StringPool::hashOf(copy)), held) << n;
    }
}

// The JSON report holds a value as the event log's JSON does, whatever bytes
// the tally was given: a byte that is not UTF-8 and the backslash as "\xHH",
// any other character as itself, written escaped so that no control reaches
// a terminal as it is.
TEST(ReportScanTest, TheJsonReportHoldsAnyBytesAsTheEventLogWritesThem) {
    ReportTally tally(ReportOptions{});
    EventView e;
    e.eventType = 2;
    e.statusType = 2;
    e.containerId = "c1";
    e.path = "/tmp/\xff\\x\x1b";
    e.detailed = true;
    e.containerName = "a\xc0\xaf\xe2\x80\xae\xc2\x85\xf0\x9f\x98\x80";
    tally.addEvent(e);
    const std::string out = renderJson(tally);
    for (const char *raw : {"\x1b", "\xe2\x80\xae", "\xc2\x85"})
        EXPECT_EQ(out.find(raw), std::string::npos) << out;
    const nlohmann::json c = nlohmann::json::parse(out)["containers"].at(0);
    EXPECT_EQ(c["container_name"], "a\\xc0\\xaf\xe2\x80\xae\xc2\x85\xf0\x9f\x98\x80");
    EXPECT_EQ(c["would_deny"].at(0)["path"], "/tmp/\\xff\\x5cx\x1b");

    // A host's name is the record's too: in a fleet's summary and its
    // sections, markup stays text and no control reaches a terminal.
    e.host = "<script>h\x1b[2J\n\"";
    tally.addEvent(e);
    const std::string text = renderText(tally), page = renderHtml(tally);
    EXPECT_NE(text.find("fleet: 2 hosts"), std::string::npos) << text;
    for (unsigned char ch : text)
        EXPECT_TRUE(ch >= 0x20 || ch == '\n') << static_cast<int>(ch);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
    const nlohmann::json hosts = nlohmann::json::parse(renderJson(tally))["hosts"];
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_TRUE(hosts[0]["host"] == e.host || hosts[1]["host"] == e.host) << hosts;
}

}  // namespace
}  // namespace vrex
