// The entry of one change: the message an administrator reads and the fields
// a program selects by. Pure text: no system calls.
#include <syslog.h>

#include <charconv>

#include "change_journal/change_journal.h"
#include "sysutil/text.h"

namespace vrex::journal {

namespace {

// Bounds on what one entry quotes: a container id is 64 characters, a rule
// path at most PATH_MAX; anything longer is cut with "...".
constexpr size_t kIdLimit = 128;
// kRuleLimit also bounds the program's path; kNameLimit bounds the rule list's name and the sudo
// user.
constexpr size_t kRuleLimit = 4096;
constexpr size_t kNameLimit = 256;
constexpr size_t kDetailLimit = 1024;

// A kind's MESSAGE_ID and its VREX_CHANGE name.
struct KindInfo {
    const char *messageId;
    const char *name;
};

// One fixed 128-bit id per kind of change, so that `journalctl MESSAGE_ID=`
// selects a kind whatever the message's wording.
KindInfo infoOf(Kind kind) {
    // Sync leaves the switch so that every path ends in a return; a value outside the enum gets
    // sync's pair too. componentName, outcomeName and priorityOf end the same way.
    switch (kind) {
    case Kind::Status:
        return {"aa641d86ab784c27b4d98676047b8c2e", "status"};
    case Kind::ModuleStatus:
        return {"14eda18c0a774ae4a65f1b6f8e8cf3ca", "module-status"};
    case Kind::RuleAdd:
        return {"28cee71be1db4181b49312f7e2514ab7", "rule-add"};
    case Kind::RuleRemove:
        return {"5a73ecd810584a8f946d6d7efc008031", "rule-remove"};
    case Kind::Write:
        return {"2571ca0da3e94bcab3dd6c6b7581d6b1", "write"};
    case Kind::WriteKernel:
        return {"4865836538ec440d95fe3906344b41d1", "write-kernel"};
    case Kind::Remove:
        return {"ada9170325e8483487b49b6bbda1d94e", "remove"};
    case Kind::Clear:
        return {"0e857fa052e047c29577a10af631b4fb", "clear"};
    case Kind::Sync:
        break;
    case Kind::Save:
        return {"f2b040362a05466eb6e54f9687017229", "save"};
    }
    return {"12a4fa7a5568443caf6a83f237904135", "sync"};
}

const char *componentName(Component component) {
    switch (component) {
    case Component::Core:
        return "core";
    case Component::Store:
        return "store";
    case Component::Tool:
        break;
    }
    return "tool";
}

const char *outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done:
        return "done";
    case Outcome::Failed:
        return "failed";
    case Outcome::Undone:
        return "undone";
    case Outcome::Incomplete:
        break;
    }
    return "incomplete";
}

// Values other than 0, 2 and 4 are shown as numbers: 3 reads "status 3".
std::string modeName(int status) {
    switch (status) {
    case 0:
        return "off";
    case 2:
        return "on";
    case 4:
        return "soft mode";
    default:
        return "status " + std::to_string(status);
    }
}

// Example: status 2, exectl 1, netctl 0, filectl 0 reads "on (exectl 1, netctl 0, filectl 0)".
std::string describe(const Switches &s) {
    return modeName(s.status) + " (exectl " + std::to_string(s.exectl) + ", netctl " + std::to_string(s.netctl) +
           ", filectl " + std::to_string(s.filectl) + ")";
}

std::string was(const std::optional<Switches> &before) {
    return before ? "was " + describe(*before) : "no record before";
}

// With no count the word "the" stands in, so a Sync reads "the stored records pushed to the
// kernel".
std::string count(const std::optional<long> &records) {
    return records ? std::to_string(*records) : std::string("the");
}

// What changed, the part of the message before "by".
std::string whatChanged(const Change &c) {
    // Every value is escaped and cut before it joins a sentence, whichever kind uses it.
    const std::string id = "container " + sys::escapedPrefix(c.containerId, kIdLimit);
    const std::string after = c.after ? describe(*c.after) : std::string("(not reached)");
    // No quotes of its own: a raw '"' appears nowhere in the message, so the
    // syslog line's NAME="value" pairs that follow cannot be forged in it.
    const std::string rule = sys::escapedPrefix(c.rule, kRuleLimit);
    const std::string list = sys::escapedPrefix(c.ruleList, kNameLimit);
    // Example, a first Status: "container ID: protection set to on (exectl 1, netctl 0, filectl
    // 0), no record before".
    switch (c.kind) {
    case Kind::Status:
    case Kind::Write:
        return id + ": protection set to " + after + ", " + was(c.before);
    case Kind::ModuleStatus:
        return id + ": control switched, protection " + after + ", " + was(c.before);
    case Kind::WriteKernel:
        return id + ": protection set to " + after + " in the kernel only, the store's record " + was(c.before);
    case Kind::Remove:
        return id + ": record removed, " + was(c.before);
    case Kind::RuleAdd:
        return "rule " + rule + " added to " + list;
    case Kind::RuleRemove:
        return "rule " + rule + " removed from " + list;
    case Kind::Clear:
        // One entry per container the clear switched off; one without an id
        // when there was none.
        if (c.containerId.empty())
            return "all container records cleared";
        return id + ": record cleared" + (c.after ? ", protection " + describe(*c.after) : std::string()) + ", " +
               was(c.before);
    case Kind::Sync:
        return count(c.records) + " stored records pushed to the kernel";
    case Kind::Save:
        break;
    }
    // Save, and any value outside the enum, end here.
    return "the store replaced by " + count(c.records) + " records";
}

// Appended right after whatChanged's text, e.g. ", by uid 0 (no login uid) via an unknown program:
// failed (code -1): DETAIL".
std::string whoAndHow(const Change &c, const Caller &who) {
    std::string text = ", by uid " + std::to_string(who.uid) + " (";
    text += who.loginUid ? "login uid " + std::to_string(*who.loginUid) : std::string("no login uid");
    if (!who.sudoUser.empty())
        text += ", sudo " + sys::escapedPrefix(who.sudoUser, kNameLimit);
    text += ") via " +
            (who.program.empty() ? std::string("an unknown program") : sys::escapedPrefix(who.program, kRuleLimit));
    text += ": ";
    switch (c.outcome) {
    case Outcome::Done:
        text += "ok";
        break;
    case Outcome::Failed:
        text += "failed (code " + std::to_string(c.result) + ")";
        break;
    case Outcome::Undone:
        text += "failed and undone (code " + std::to_string(c.result) + ")";
        break;
    case Outcome::Incomplete:
        text += "failed, and the undo left part of it in place (code " + std::to_string(c.result) + ")";
        break;
    }
    // The detail is quoted only for a change that did not end Done, the same rule VREX_DETAIL
    // keeps.
    if (c.outcome != Outcome::Done && !c.detail.empty())
        text += ": " + sys::escapedPrefix(c.detail, kDetailLimit);
    return text;
}

// An unknown side adds nothing, so a Remove carries VREX_OLD_* fields but no VREX_NEW_*.
void addSwitches(std::vector<Field> &fields, const char *prefix, const std::optional<Switches> &s) {
    if (!s)
        return;
    const std::string p = prefix;
    fields.push_back({p + "STATUS", std::to_string(s->status)});
    fields.push_back({p + "EXECTL", std::to_string(s->exectl)});
    fields.push_back({p + "NETCTL", std::to_string(s->netctl)});
    fields.push_back({p + "FILECTL", std::to_string(s->filectl)});
}

}  // namespace

const char *messageIdOf(Kind kind) { return infoOf(kind).messageId; }
const char *changeNameOf(Kind kind) { return infoOf(kind).name; }

// One trailing newline is dropped; more than 10 characters cannot be a uint32_t and is refused
// before parsing. from_chars refuses signs and overflow, trailing text is refused, and 4294967295
// means unset. Example: "1000\n" gives 1000; "12a" gives none.
std::optional<uint32_t> parseLoginUid(std::string_view text) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == UINT32_MAX)
        return std::nullopt;
    return value;
}

// Done is a notice, Failed and Undone are warnings, and Incomplete, where the system may hold part
// of a change, is an error.
int priorityOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done:
        return LOG_NOTICE;
    case Outcome::Failed:
    case Outcome::Undone:
        return LOG_WARNING;
    case Outcome::Incomplete:
        break;
    }
    return LOG_ERR;
}

// MESSAGE comes first, then the fixed fields, then the optional ones; each absent value leaves its
// field out, except the login uid.
std::vector<Field> entryFields(const Change &c, const Caller &who) {
    const KindInfo info = infoOf(c.kind);
    std::vector<Field> fields;
    fields.reserve(24);
    fields.push_back({"MESSAGE", whatChanged(c) + whoAndHow(c, who)});
    fields.push_back({"MESSAGE_ID", info.messageId});
    fields.push_back({"PRIORITY", std::to_string(priorityOf(c.outcome))});
    fields.push_back({"SYSLOG_IDENTIFIER", "vrex-container"});
    fields.push_back({"VREX_CHANGE", info.name});
    fields.push_back({"VREX_COMPONENT", componentName(c.component)});
    if (!c.containerId.empty())
        fields.push_back({"VREX_CONTAINER_ID", sys::escapedPrefix(c.containerId, kIdLimit)});
    addSwitches(fields, "VREX_OLD_", c.before);
    addSwitches(fields, "VREX_NEW_", c.after);
    // Rule fields appear only for rule kinds, even if rule strings are set on another kind.
    if (c.kind == Kind::RuleAdd || c.kind == Kind::RuleRemove) {
        fields.push_back({"VREX_RULE", sys::escapedPrefix(c.rule, kRuleLimit)});
        fields.push_back({"VREX_RULE_LIST", sys::escapedPrefix(c.ruleList, kNameLimit)});
    }
    if (c.records)
        fields.push_back({"VREX_RECORDS", std::to_string(*c.records)});
    fields.push_back({"VREX_RESULT", std::to_string(c.result)});
    fields.push_back({"VREX_OUTCOME", outcomeName(c.outcome)});
    if (c.outcome != Outcome::Done && !c.detail.empty())
        fields.push_back({"VREX_DETAIL", sys::escapedPrefix(c.detail, kDetailLimit)});
    fields.push_back({"VREX_CALLER_UID", std::to_string(who.uid)});
    // An unset login uid is written as 4294967295, the value parseLoginUid reads as unset, so the
    // field is always present.
    fields.push_back({"VREX_LOGIN_UID", who.loginUid ? std::to_string(*who.loginUid) : std::string("4294967295")});
    if (!who.sudoUser.empty())
        fields.push_back({"VREX_SUDO_USER", sys::escapedPrefix(who.sudoUser, kNameLimit)});
    if (!who.program.empty())
        fields.push_back({"VREX_PROGRAM", sys::escapedPrefix(who.program, kRuleLimit)});
    return fields;
}

// The line opens with the MESSAGE value (the last one if there are several), then MESSAGE_ID and
// each VREX_* field in their order as NAME="value"; PRIORITY and SYSLOG_IDENTIFIER are left out of
// the line.
std::string syslogLine(const std::vector<Field> &fields) {
    std::string line;
    for (const Field &f : fields)
        if (f.name == "MESSAGE")
            line = f.value;
    for (const Field &f : fields) {
        // `rfind` from position 0 is a starts-with test for "VREX_".
        if (f.name.rfind("VREX_", 0) != 0 && f.name != "MESSAGE_ID")
            continue;
        line += ' ';
        line += f.name;
        line += "=\"";
        line += f.value;
        line += '"';
    }
    return line;
}

}  // namespace vrex::journal
