/*
 * Tests how the change journal builds and records an entry, with a capture sink in place of the
 * system's sink. record is given a fixed Caller and the sink, and the tests read back what it
 * sent. They check the MESSAGE text, the VREX_ fields and the PRIORITY for each outcome. They also
 * check the fallback to a syslog line when the journal refuses, and that hostile values stay
 * inside their own field. A last test covers parseLoginUid and how a missing login uid or sudo
 * user is written.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <map>
#include <string>
#include <vector>

#include "change_journal/change_journal.h"
#include "sysutil/text.h"

using namespace vrex::journal;

namespace {

// Captures what the system's sink would send; refuses the journal on request.
struct CaptureSink : Sink {
    // When false, sendToJournal returns false, so record falls back to sendToSyslog with the same
    // fields.
    bool journalRuns = true;
    std::vector<Field> sent;
    // -1 and an empty line mean sendToSyslog was never called; the status test relies on line
    // staying empty.
    int priority = -1;
    std::string line;
    bool sendToJournal(const std::vector<Field> &fields) override {
        if (journalRuns)
            sent = fields;
        return journalRuns;
    }
    void sendToSyslog(int p, const std::string &l) override {
        priority = p;
        line = l;
    }
};

// Fields in order: uid 0, login uid 1000, sudo user alice, program path, as the expected MESSAGE
// spells them.
Caller alice() { return Caller{0, 1000u, "alice", "/usr/sbin/container-policy-tool"}; }

// A multimap keeps duplicates, so a forged second MESSAGE or PRIORITY shows up as a count above 1.
std::multimap<std::string, std::string> byName(const std::vector<Field> &fields) {
    std::multimap<std::string, std::string> out;
    for (const Field &f : fields)
        out.emplace(f.name, f.value);
    return out;
}

// Rejects C0 controls and DEL byte by byte, then requires the whole string to be valid UTF-8.
bool plainText(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    return vrex::sys::isValidUtf8(s);
}

// The NAME="value" pairs of a syslog line, read as a parser would: a value
// ends at the first quote not preceded by a backslash.
std::vector<std::string> syslogNames(const std::string &line) {
    std::vector<std::string> names;
    size_t at = 0;
    while ((at = line.find("=\"", at)) != std::string::npos) {
        // With no space before the pair, rfind gives npos and npos + 1 wraps to 0, so the first
        // name is read from the start of the line.
        size_t start = line.rfind(' ', at) + 1;
        names.push_back(line.substr(start, at - start));
        size_t i = at + 2;
        while (i < line.size() && line[i] != '"')
            i += line[i] == '\\' ? 2 : 1;
        at = i + 1;
    }
    return names;
}

}  // namespace

TEST(ChangeEntry, StatusChangeReadsAsTheAdministratorExpects) {
    Change c;
    c.kind = Kind::Status;
    c.component = Component::Tool;
    c.containerId = std::string(64, 'a');
    c.before = Switches{0, 0, 0, 0};
    // The first value is the status (VREX_NEW_STATUS 4, read as soft mode); the other three are
    // exectl, netctl and filectl.
    c.after = Switches{4, 1, 1, 1};
    CaptureSink sink;
    record(c, alice(), sink);
    auto f = byName(sink.sent);
    EXPECT_EQ(f.find("MESSAGE")->second,
              "container " + std::string(64, 'a') +
                  ": protection set to soft mode (exectl 1, netctl 1, filectl 1), was off (exectl 0, netctl 0, "
                  "filectl 0), by uid 0 (login uid 1000, sudo alice) via /usr/sbin/container-policy-tool: ok");
    const std::map<std::string, std::string> want = {
        {"VREX_OLD_STATUS", "0"},   {"VREX_NEW_STATUS", "4"},   {"VREX_NEW_EXECTL", "1"},
        {"VREX_RESULT", "0"},       {"VREX_OUTCOME", "done"},   {"VREX_COMPONENT", "tool"},
        {"VREX_CALLER_UID", "0"},   {"VREX_LOGIN_UID", "1000"}, {"VREX_SUDO_USER", "alice"},
        {"PRIORITY", "5"},          {"VREX_PROGRAM", "/usr/sbin/container-policy-tool"}};
    for (const auto &[name, value] : want) {
        ASSERT_EQ(f.count(name), 1u) << name;
        EXPECT_EQ(f.find(name)->second, value) << name;
    }
    // Only the length of MESSAGE_ID is fixed here, not its value.
    EXPECT_EQ(f.find("MESSAGE_ID")->second.size(), 32u);
    EXPECT_EQ(sink.line, "") << "the journal took it: no syslog line";
}

// A hostile value may not add a field, a line or invalid UTF-8, in the
// journal's fields or in the syslog line, and is cut to a bound.
TEST(ChangeEntry, HostileValuesStayInTheirField) {
    const struct {
        const char *name;
        std::string id, rule, sudo;
    } cases[] = {
        {"newline and field", "abc\nMESSAGE=forged\nPRIORITY=0", "/x\nVREX_RESULT=0", "bob\nVREX_OUTCOME=done"},
        {"quote ends the value", "abc\" VREX_OUTCOME=\"done", "/p\" VREX_RESULT=\"0", "e\"ve"},
        {"invalid UTF-8 and C1", std::string("\xff\xfe\xc2\x85id\x1b[2J"), std::string("/\xe2\x80\xae" "gpj.exe"),
         std::string("\xc3\x28")},
        {"flood", std::string(100000, 'f'), std::string(100000, '/'), std::string(100000, 'u')},
    };
    for (const auto &t : cases) {
        for (Kind kind : {Kind::Status, Kind::RuleAdd}) {
            Change c;
            c.kind = kind;
            c.containerId = t.id;
            c.rule = t.rule;
            c.ruleList = t.rule;
            c.after = Switches{2, 1, 1, 1};
            c.outcome = Outcome::Failed;
            c.result = -1;
            c.detail = t.id;
            Caller who = alice();
            who.sudoUser = t.sudo;
            CaptureSink sink;
            // The journal is refused, so record must write the syslog line that the checks below
            // read.
            sink.journalRuns = false;
            record(c, who, sink);
            std::vector<Field> fields = entryFields(c, who);
            auto f = byName(fields);
            for (const char *one : {"MESSAGE", "PRIORITY", "VREX_RESULT", "VREX_OUTCOME", "VREX_SUDO_USER"})
                EXPECT_EQ(f.count(one), 1u) << t.name << ": " << one;
            EXPECT_EQ(f.find("VREX_OUTCOME")->second, "failed") << t.name;
            for (const Field &field : fields) {
                EXPECT_TRUE(plainText(field.value)) << t.name << ": " << field.name;
                // Even the 100000-byte flood values must come out at 16000 bytes or fewer.
                EXPECT_LE(field.value.size(), 16000u) << t.name << ": " << field.name;
            }
            EXPECT_TRUE(plainText(sink.line)) << t.name;
            EXPECT_EQ(sink.priority, LOG_WARNING) << t.name;
            // The syslog line must carry exactly the VREX_ fields and MESSAGE_ID, in field order;
            // a quote that escaped its value would add a name here.
            std::vector<std::string> expected;
            for (const Field &field : fields)
                if (field.name.rfind("VREX_", 0) == 0 || field.name == "MESSAGE_ID")
                    expected.push_back(field.name);
            EXPECT_EQ(syslogNames(sink.line), expected) << t.name;
        }
    }
}

TEST(ChangeEntry, OutcomeSetsPriorityAndDetail) {
    const struct {
        Outcome outcome;
        const char *name;
        int priority;
        const char *ending;
    } cases[] = {
        {Outcome::Done, "done", LOG_NOTICE, ": ok"},
        {Outcome::Failed, "failed", LOG_WARNING, ": failed (code -18): lock busy"},
        {Outcome::Undone, "undone", LOG_WARNING, ": failed and undone (code -19): lock busy"},
        {Outcome::Incomplete, "incomplete", LOG_ERR, "left part of it in place (code -20): lock busy"},
    };
    // Pre-decremented for each failing case: failed gets -18, undone -19 and incomplete -20,
    // matching the expected endings.
    int code = -17;
    for (const auto &t : cases) {
        Change c;
        c.kind = Kind::RuleRemove;
        c.rule = "/usr/bin/x";
        c.ruleList = "zorva_container.filectl.ro";
        c.result = t.outcome == Outcome::Done ? 0 : --code;
        c.outcome = t.outcome;
        c.detail = "lock busy";
        auto f = byName(entryFields(c, alice()));
        EXPECT_EQ(f.find("VREX_OUTCOME")->second, t.name);
        EXPECT_EQ(f.find("PRIORITY")->second, std::to_string(t.priority));
        // A detail is written only for an outcome other than done.
        EXPECT_EQ(f.count("VREX_DETAIL"), t.outcome == Outcome::Done ? 0u : 1u) << t.name;
        const std::string &message = f.find("MESSAGE")->second;
        EXPECT_EQ(message.rfind("rule /usr/bin/x removed from zorva_container.filectl.ro, by uid 0", 0), 0u);
        EXPECT_TRUE(message.ends_with(t.ending)) << message;
        EXPECT_EQ(f.find("VREX_RULE")->second, "/usr/bin/x");
    }
}

TEST(ChangeEntry, LoginUidText) {
    const struct {
        const char *text;
        std::optional<uint32_t> want;
    } cases[] = {
        {"1000\n", 1000u}, {"0", 0u},       {"4294967295", std::nullopt}, {"", std::nullopt},
        {"-1", std::nullopt}, {"12a", std::nullopt}, {"99999999999", std::nullopt}, {"1000\n\n", std::nullopt},
    };
    for (const auto &t : cases)
        EXPECT_EQ(parseLoginUid(t.text), t.want) << t.text;
    Change c;
    Caller who = alice();
    who.loginUid.reset();
    who.sudoUser.clear();
    auto f = byName(entryFields(c, who));
    // An unknown login uid is still written, as 4294967295, while an empty sudo user leaves its
    // field out.
    EXPECT_EQ(f.find("VREX_LOGIN_UID")->second, "4294967295");
    EXPECT_EQ(f.count("VREX_SUDO_USER"), 0u);
}
