/*
 * Reads back, from the local system journal, when each container's switches were last set and by
 * whom. open_journal_entries builds a journal filter for root's setting entries and seeks to the
 * newest one. JournalEntries then walks backwards, turning each entry's VREX_ fields into a
 * ChangeEntry. last_changes reads these until every id has an answer or a bound runs out, naming
 * the changer with changed_by. iso_utc formats the stored microseconds.
 */
#include "adapters/change_history.h"

#include <pwd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string_view>

#include <systemd/sd-journal.h>

#include "change_journal/change_journal.h"

namespace policy_tool {

namespace {

using vrex::journal::Kind;

// The kinds of change that set a container's switches. Clear comes last: it
// is also matched without a container, for the clears that named none.
constexpr Kind kSettingKinds[] = {Kind::Status,      Kind::ModuleStatus, Kind::Write,
                                  Kind::WriteKernel, Kind::Remove,       Kind::Clear};

// Users are named from this file alone: a name service that does not answer
// must not hold status up.
constexpr const char *kPasswdPath = "/etc/passwd";

// Owns the journal handle and closes it on destruction; copying is deleted so that it is closed
// once.
class JournalEntries final : public ChangeEntries {
public:
    explicit JournalEntries(sd_journal *journal) : journal_(journal) {}
    ~JournalEntries() override { sd_journal_close(journal_); }
    JournalEntries(const JournalEntries &) = delete;
    JournalEntries &operator=(const JournalEntries &) = delete;

    // Each call steps one entry back from the current position, so the first call after
    // open_journal_entries seeks the tail yields the newest match. A result of 0 (start reached)
    // and a negative one (error) both end the walk, and atUsec stays 0 when the timestamp cannot
    // be read.
    std::optional<ChangeEntry> previous() override {
        if (sd_journal_previous(journal_) <= 0)
            return std::nullopt;
        ChangeEntry entry;
        entry.containerId = field("VREX_CONTAINER_ID");
        entry.change = field("VREX_CHANGE");
        entry.outcome = field("VREX_OUTCOME");
        entry.loginUid = field("VREX_LOGIN_UID");
        entry.sudoUser = field("VREX_SUDO_USER");
        entry.program = field("VREX_PROGRAM");
        entry.callerUid = field("VREX_CALLER_UID");
        uint64_t usec = 0;
        if (sd_journal_get_realtime_usec(journal_, &usec) >= 0)
            entry.atUsec = usec;
        return entry;
    }

private:
    // The journal returns the field as "NAME=value", so the name and the '=' are skipped. For
    // "VREX_OUTCOME=done" the length is 17 and the name 12 characters long, so the value starts at
    // offset 13 and is 4 bytes long. A missing field gives "", and so does "NAME=".
    std::string field(std::string_view name) {
        const void *data = nullptr;
        size_t length = 0;
        const std::string key(name);
        if (sd_journal_get_data(journal_, key.c_str(), &data, &length) < 0 || length <= name.size())
            return {};
        return std::string(static_cast<const char *>(data) + name.size() + 1, length - name.size() - 1);
    }

    sd_journal *journal_;
};

// Passes the length explicitly. False when the journal refuses the match.
bool match(sd_journal *journal, const std::string &item) {
    return sd_journal_add_match(journal, item.data(), item.size()) >= 0;
}

// The first passwd line with the uid wins ("e" in the mode opens the file close-on-exec). Text
// that parseLoginUid refuses gives "". A uid the file lacks, or an unreadable file, gives "uid N":
// for example, 1000 gives "uid 1000".
std::string user_of(const std::string &uidText) {
    std::optional<uint32_t> uid = vrex::journal::parseLoginUid(uidText);
    if (!uid)
        return {};
    if (std::FILE *file = std::fopen(kPasswdPath, "re")) {
        std::string name;
        while (struct passwd *pw = ::fgetpwent(file)) {
            if (pw->pw_uid == *uid) {
                name = pw->pw_name;
                break;
            }
        }
        std::fclose(file);
        if (!name.empty())
            return name;
    }
    return "uid " + std::to_string(*uid);
}

}  // namespace

// Terms on one field are ORed and terms on different fields are ANDed, and the disjunction splits
// off a second group. The result is (a setting kind, and one of the ids, and _UID=0) or (a clear,
// and _UID=0). The second group brings in every clear, including those naming no container.
std::unique_ptr<ChangeEntries> open_journal_entries(const std::vector<std::string> &ids) {
    sd_journal *journal = nullptr;
    if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM) < 0)
        return nullptr;
    // Made before the matches, so that each failed return below closes the handle through it.
    auto entries = std::make_unique<JournalEntries>(journal);
    // Any process may send an entry with these fields; only root's (the
    // tool, the framework's daemon) change protection, and _UID is the
    // journal's own field, which a sender cannot set.
    const std::string root = "_UID=0";
    // Short-circuits: after one failed call no further match is added.
    bool ok = true;
    for (Kind kind : kSettingKinds)
        ok = ok && match(journal, std::string("MESSAGE_ID=") + vrex::journal::messageIdOf(kind));
    for (const std::string &id : ids)
        ok = ok && match(journal, "VREX_CONTAINER_ID=" + id);
    ok = ok && match(journal, root) && sd_journal_add_disjunction(journal) >= 0;
    ok = ok && match(journal, std::string("MESSAGE_ID=") + vrex::journal::messageIdOf(Kind::Clear)) &&
         match(journal, root);
    if (!ok || sd_journal_seek_tail(journal) < 0)
        return nullptr;
    return entries;
}

// open holds the ids not yet answered, so duplicate ids collapse. An id leaves open at its first,
// that is newest, accepted entry, and older entries for it are ignored. Example: ids {a, b},
// newest a done write on a, then a clear with no container. Then a gets the write's time, b gets
// the clear's, and the loop ends because open is empty.
std::map<std::string, LastChange> last_changes(ChangeEntries &entries, const std::vector<std::string> &ids,
                                               const HistoryBounds &bounds) {
    std::set<std::string> open(ids.begin(), ids.end());
    std::set<std::string_view> setting;
    for (Kind kind : kSettingKinds)
        setting.insert(vrex::journal::changeNameOf(kind));
    const std::string clear = vrex::journal::changeNameOf(Kind::Clear);
    std::map<std::string, LastChange> found;
    // Stops on whichever comes first: every id answered, maxEntries reads, the deadline, or the
    // end of the entries.
    for (std::size_t read = 0; !open.empty() && read < bounds.maxEntries; ++read) {
        if (std::chrono::steady_clock::now() >= bounds.deadline)
            break;
        std::optional<ChangeEntry> entry = entries.previous();
        if (!entry)
            break;
        // Failed or unfinished changes, and kinds that set no switches, never answer an id.
        if (entry->outcome != "done" || !setting.contains(entry->change))
            continue;
        const LastChange last{entry->atUsec, changed_by(*entry)};
        if (entry->containerId.empty() && entry->change == clear) {
            for (const std::string &id : open)
                found.emplace(id, last);
            open.clear();
        } else if (open.erase(entry->containerId) != 0) {
            found.emplace(entry->containerId, last);
        }
    }
    return found;
}

// user_of returns "uid N" whenever the login uid parses. SUDO_USER and the later fallbacks are
// therefore used only when loginUid is empty or unparsable: a login uid of 1000 missing from
// passwd gives "uid 1000" even with sudoUser set.
std::string changed_by(const ChangeEntry &entry) {
    if (std::string user = user_of(entry.loginUid); !user.empty())
        return user;
    if (!entry.sudoUser.empty())
        return entry.sudoUser;
    if (!entry.program.empty())
        return entry.program;
    return entry.callerUid.empty() ? std::string("unknown") : "uid " + entry.callerUid;
}

// Whole seconds only: 1,500,000 µs becomes second 1 and the fraction is dropped. The 32-byte
// buffer holds the 20 characters and the NUL, and a failure of gmtime_r or strftime gives "-".
std::string iso_utc(std::uint64_t usec) {
    const std::time_t seconds = static_cast<std::time_t>(usec / 1000000);
    struct tm tm {};
    char text[32];
    if (::gmtime_r(&seconds, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "-";
    return text;
}

}  // namespace policy_tool
