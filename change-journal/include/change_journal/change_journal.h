// Who changed what: one structured entry in the system journal for each
// change of protection (a container's switches, a rule of a list, the whole
// table), with the caller's identity. Where no journal runs, one syslog(3)
// line carries the same text and fields.
//
// Every value may be chosen by someone else (a container id or a rule path
// handed to the core library, a SUDO_USER, a program path): each is escaped
// as the rest of the system escapes text for a line (sysutil/text.h) and cut
// to a bound, so that no value can add a field, a line or a second entry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_record/container_record.h"

namespace vrex::journal {

// The component the caller called; the one that records the change.
enum class Component : uint8_t { Core, Store, Tool };

// One kind of change, with a message id of its own.
enum class Kind : uint8_t {
    Status,        // a container's global switch (and its controls when first set)
    ModuleStatus,  // one control of a container
    RuleAdd,       // a path added to a rule list
    RuleRemove,    // a path taken out of a rule list
    Write,         // a record written to the kernel and the store
    WriteKernel,   // a record written to the kernel alone
    Remove,        // a container's record taken out
    Clear,         // every record taken out
    Sync,          // the store's records pushed to the kernel
    Save,          // the store replaced by a whole array
};

// How the change ended. Undone: a step failed and the earlier ones were put
// back; Incomplete: a step failed and putting back failed too, so the
// system may hold part of the change.
enum class Outcome : uint8_t { Done, Failed, Undone, Incomplete };

// A container's switches: the global one (0 off, 2 on, 4 soft mode) and the
// three controls, as plain values, so that the journal knows no record type
// of the store's. Values out of range are recorded as they are.
using Switches = vrex::record::Switches;

// The MESSAGE_ID entries of `kind` carry (32 hexadecimal digits), and the
// VREX_CHANGE value that names it ("status", "write", "clear"...).
const char *messageIdOf(Kind kind);
const char *changeNameOf(Kind kind);

struct Change {
    Kind kind = Kind::Status;
    Component component = Component::Core;
    std::string containerId;         // empty for Clear, Sync and Save
    std::optional<Switches> before;  // none: no record, or not known
    std::optional<Switches> after;   // none: no record (Remove), or not reached
    std::string rule;                // RuleAdd, RuleRemove
    std::string ruleList;
    std::optional<long> records;  // Clear, Sync, Save: how many records
    int result = 0;               // the code the caller gets
    Outcome outcome = Outcome::Done;
    std::string detail;  // why it failed, one line; may be empty
};

// Who asked: the process's real uid, its login uid (none when unset), the
// user sudo ran it for, and the program's path.
struct Caller {
    uid_t uid = 0;
    std::optional<uint32_t> loginUid;
    std::string sudoUser;
    std::string program;
};

// The login uid from the text of /proc/self/loginuid: decimal digits and an
// optional newline; 4294967295 (unset), empty or anything else is none.
std::optional<uint32_t> parseLoginUid(std::string_view text);

// The calling process's identity (reads /proc/self/loginuid and
// /proc/self/exe; SUDO_USER only where the environment can be trusted).
Caller currentCaller();

// One field of the entry: NAME and its value, already escaped.
struct Field {
    std::string name;
    std::string value;
};

// The entry's fields: MESSAGE, MESSAGE_ID, PRIORITY, SYSLOG_IDENTIFIER and
// the VREX_* fields, every value escaped and bounded.
std::vector<Field> entryFields(const Change &change, const Caller &caller);

// The syslog line of an entry: the message, then each VREX_* field as
// NAME="value" (values are escaped, so a quote in one cannot end it).
std::string syslogLine(const std::vector<Field> &fields);

// The priority an entry is sent with (syslog levels).
int priorityOf(Outcome outcome);

// Where entries go. The system's sink sends to the journal and falls back to
// syslog(3); tests capture instead.
class Sink {
public:
    virtual ~Sink() = default;
    // True when the journal took the entry.
    virtual bool sendToJournal(const std::vector<Field> &fields) = 0;
    virtual void sendToSyslog(int priority, const std::string &line) = 0;
};

// sd_journal_sendv when the journal's socket is there and takes the entry,
// else syslog(3) with LOG_AUTHPRIV.
Sink &systemSink();

// Runs `make`, which builds a change and records it, so that nothing it
// throws (out of memory) reaches the caller: the change stands, its entry is
// lost. Every recording call site goes through it.
template <typename F>
void quietly(F &&make) noexcept {
    try {
        make();
    } catch (...) {}
}

// Records the change: never throws, never fails the caller's operation.
void record(const Change &change, Sink &sink);
void record(const Change &change, const Caller &caller, Sink &sink);

}  // namespace vrex::journal
