// When a container's switches were last set and by whom, read back from the
// change entries in the system journal (change_journal.h). The journal is
// behind ChangeEntries, so that choosing the entry runs on entries a test
// makes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace policy_tool {

// One change entry, as the journal holds its fields ("" for a field it
// lacks).
struct ChangeEntry {
    std::string containerId;   // VREX_CONTAINER_ID; "" for a clear of every record
    std::string change;        // VREX_CHANGE: "write", "status", "clear"...
    std::string outcome;       // VREX_OUTCOME: "done", "failed"...
    std::uint64_t atUsec = 0;  // when the journal received it, microseconds since the epoch
    std::string loginUid;      // VREX_LOGIN_UID
    std::string sudoUser;      // VREX_SUDO_USER
    std::string program;       // VREX_PROGRAM
    std::string callerUid;     // VREX_CALLER_UID
};

// The change entries, newest first.
class ChangeEntries {
public:
    virtual ~ChangeEntries() = default;
    // The next older entry; nullopt at the end or when reading failed.
    virtual std::optional<ChangeEntry> previous() = 0;
};

// Opens the entries that may name `ids` (their own, and every clear), as
// written by root's processes: nullptr when no journal can be read.
using ChangeEntriesOpener = std::unique_ptr<ChangeEntries> (*)(const std::vector<std::string> &ids);
std::unique_ptr<ChangeEntries> open_journal_entries(const std::vector<std::string> &ids);

struct LastChange {
    std::uint64_t atUsec = 0;
    std::string by;  // the login user, SUDO_USER, the program, or "uid N"
};

// How far back the entries are read: past either bound, the containers not
// yet found are left without an answer.
struct HistoryBounds {
    std::chrono::steady_clock::time_point deadline;
    std::size_t maxEntries = 0;
};

// For each of `ids`, the newest entry that set its switches and was done: a
// write, a status or control change, a remove or a clear naming it, or a
// clear that names no container (it cleared them all). Ids without one are
// not in the map.
std::map<std::string, LastChange> last_changes(ChangeEntries &entries, const std::vector<std::string> &ids,
                                               const HistoryBounds &bounds);

// Who made an entry's change: the login user's name (or "uid N" for a uid
// /etc/passwd does not name), else SUDO_USER, else the program's path, else
// "uid N" of the caller.
std::string changed_by(const ChangeEntry &entry);

// "2026-12-14T15:04:05Z".
std::string iso_utc(std::uint64_t usec);

}  // namespace policy_tool
