// --report: the event log read back and summed per container, in one pass
// with bounded memory. The tally takes records as the reader gives them
// and holds what the renderers print.
#pragma once

#include "identity/event_counts.h"
#include "identity/event_identity.h"
#include "render/json_record.h"
#include "report/flat_tables.h"
#include "report/report_scan.h"
#include "report/stream_window.h"

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrex {

inline constexpr int kControls = 3;  // exectl, filectl, netctl: eventType - 1
inline constexpr int kStatuses = 2;  // enforcing, permissive: statusType - 1
inline constexpr std::size_t kDefaultReportKeys = 100000;
// How long after a permissive exectl event the same process's events are
// taken for ones that enforcing would have prevented.
inline constexpr std::int64_t kFollowSeconds = 24 * 3600;
// The largest count held: a sum that would pass it stays there (a repeats
// record can say any count), and the report says a count was capped.
inline constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// a + b, or kMaxCount when that does not fit; *capped set then.
inline std::uint64_t cappedSum(std::uint64_t a, std::uint64_t b, bool *capped) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        *capped = true;
        return kMaxCount;
    }
    return sum;
}

struct ReportOptions {
    std::int64_t since = std::numeric_limits<std::int64_t>::min();
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    // Containers reported: an id, a prefix of one, or a name; empty: all.
    std::vector<std::string> containers;
    // Hosts reported, by name; empty: all.
    std::vector<std::string> hosts;
    // Distinct keys held (containers, paths, addresses, hours, would-deny
    // entries); the pid table holds as many again.
    std::size_t maxKeys = kDefaultReportKeys;
    // Readiness to enforce: the seconds a container in soft mode must have
    // been watched, with no new would-deny item, and the time it is judged
    // at (the end of the period reported on).
    std::int64_t readyAfter = 7 * 86400;
    std::int64_t asOf = 0;
};

// What enforcing would have denied: one distinct permissive event.
struct DenyKey {
    int control = 0;  // 0 to 2
    std::string path, operation, program;
    auto operator<=>(const DenyKey &) const = default;
};
struct DenySpan {
    std::uint64_t count = 0;
    std::int64_t first = 0, last = 0;
};
// Rendered in a sorted order; counted in an index by the strings' numbers.
using DenySpans = std::vector<std::pair<DenyKey, DenySpan>>;

// Counts by text key, each key found by its number in the tally's pool.
// The entries (text and count) are made for the renderers when the tally
// is read.
class CountTable {
public:
    using Entry = std::pair<std::string, std::uint64_t>;

    // The count of the key numbered n, nullptr when it has none.
    std::uint64_t *find(std::uint32_t n) { return index_.find(n); }
    void prefetch(std::uint32_t n) const { index_.prefetch(n); }
    // Adds the key numbered n, counted once; it must not be in the table.
    void insert(std::uint32_t n) { index_.insert(n, 1); }
    // The entries from the counts, their texts from pool.
    void settle(const StringPool &pool) const {
        entries_.clear();
        entries_.reserve(index_.size());
        index_.forEach([&](std::uint32_t n, std::uint64_t count) { entries_.emplace_back(pool.at(n), count); });
    }
    bool empty() const { return index_.empty(); }
    std::size_t size() const { return index_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    FlatIndex<std::uint32_t, std::uint64_t, NumberHash> index_;
    mutable std::vector<Entry> entries_;
};

// A would-deny entry by its strings' numbers in the pool.
struct DenyNumbers {
    std::uint32_t control = 0, path = 0, operation = 0, program = 0;
    bool operator==(const DenyNumbers &) const = default;
};
struct DenyNumbersHash {
    std::size_t operator()(const DenyNumbers &k) const noexcept {
        return mixBits((std::uint64_t{k.path} << 32 | k.operation) ^
                       mixBits(std::uint64_t{k.program} << 2 | k.control));
    }
};
using DenyIndex = FlatIndex<DenyNumbers, DenySpan, DenyNumbersHash>;

// What the report holds of one host besides its containers: its event
// records, each counted once, and how many of them a seal covers.
struct HostReport {
    std::string name;                // as the records give it; empty in the line format
    std::uint64_t records = 0;       // event records counted
    std::uint64_t sealed = 0;        // of those, covered by a later seal of their stream
    std::uint64_t arrivedTwice = 0;  // records read again, the same (not counted)
    std::uint64_t conflicting = 0;   // other records under a seq read (not counted)
    // Seal records read again, the same: every share of the containers
    // reads every seal, so shares joined take the larger count.
    std::uint64_t sealsTwice = 0;
};

// A record under a host, stream and seq already read that is not the
// record read there.
struct SeqConflict {
    std::string host, stream;
    std::uint64_t seq = 0;
};
// The conflicts named one by one; the rest are counted.
inline constexpr std::size_t kConflictsNamed = 10;

struct ContainerReport {
    std::uint32_t index = 0;                 // in the order first seen
    const StringPool *pool = nullptr;        // where its tables' strings are
    std::string host;                        // a container is of one host: the same id on two is two
    const HostReport *hostReport = nullptr;  // its host's, in the tally that holds it
    std::string id;
    std::string name, image, pod, kubeNamespace;  // the last given
    bool seen = false;                            // an event counted (first and last are set)
    std::int64_t first = 0, last = 0;
    // Events by control and status, repeats records' counts included.
    std::uint64_t counts[kControls][kStatuses] = {};
    std::uint64_t repeated = 0;  // of those, from repeats records
    CountTable paths[kControls];
    std::uint64_t otherPaths[kControls] = {};  // events of paths past the key limit
    // Network events by remote address and port ("addr port").
    CountTable remotes;
    std::uint64_t otherRemotes = 0;
    // Events per hour (seconds since the epoch / 3600) by control.
    std::map<std::int64_t, std::array<std::uint64_t, kControls>> hours;
    std::uint64_t otherHours = 0;
    DenyIndex wouldDenyIndex;
    mutable DenySpans wouldDeny;  // made from the index when the tally is read
    std::uint64_t otherWouldDeny = 0;
    // Events after a permissive exectl event of the same process, apart.
    DenyIndex notHappenedIndex;
    mutable DenySpans notHappened;
    std::uint64_t otherNotHappened = 0;

    // The hour counted last, which the next events mostly share.
    std::int64_t lastHour = 0;
    std::array<std::uint64_t, kControls> *lastHourCounts = nullptr;

    // Sums of the counts, capped at kMaxCount (*capped set then).
    std::uint64_t total(bool *capped = nullptr) const;
    std::uint64_t permissive() const;
};

class ReportTally {
public:
    explicit ReportTally(ReportOptions options);

    // An event (a line-format event has no details and no stream).
    void addEvent(const EventView &event);
    // Asks the cache for what counting event will touch, changing nothing
    // but the event's found container and path (which addEvent then takes
    // as found): a batch of events told first has its misses overlap.
    void prefetch(EventView &event);
    // A repeats record (its line, its place): its count goes to its
    // container's counts.
    void addRepeats(const RepeatTally::Entry &entry, const EventDetails &details, const JsonPlace &place = {},
                    std::string_view line = {});
    // A seal: the events of its stream it covers count as sealed.
    void addSeal(const SealView &seal);
    void noteLineFormat() { lineFormatSeen_ = true; }
    // True when a container's texts of options().containers (by index)
    // named a container of an event or repeats record read.
    bool containerMatched(std::size_t asked) const { return asked < matched_.size() && matched_[asked]; }
    // The same for options().hosts.
    bool hostMatched(std::size_t asked) const { return asked < hostMatched_.size() && hostMatched_[asked]; }
    // The hosts, by name.
    const std::map<std::string, HostReport, std::less<>> &hosts() const { return hosts_; }
    // Records read twice, the same, over all hosts; other records under a
    // seq read, and the first kConflictsNamed of them.
    std::uint64_t arrivedTwice() const;
    std::uint64_t conflicting() const;
    const std::vector<SeqConflict> &conflicts() const { return conflicts_; }
    // True when an event or repeats record fell in the --since/--until
    // window (with no window: when one was counted).
    bool windowHeldEvents() const { return windowHeld_; }
    // True when a count passed kMaxCount and is shown capped there.
    bool countsCapped() const;
    void noteUnread() { ++unread_; }

    // The containers, most events first (then by id), their tables made
    // ready for the renderers.
    std::vector<const ContainerReport *> sorted() const;

    // Takes the containers of other, a tally of other containers of the
    // same lines, and its counts.
    void absorb(ReportTally &&other);
    // True when this tally and other, each of a share of the containers,
    // stayed far enough from every limit that one tally of all the lines
    // would have refused nothing either: together they are that tally.
    bool sharesMakeOne(const ReportTally &other) const;
    // Shares count the keys they take into one counter too, so that a
    // reading can tell early that together they passed the limit.
    void countKeysInto(std::atomic<std::size_t> *keys) { sharedKeys_ = keys; }

    bool lineFormatSeen() const { return lineFormatSeen_; }
    std::uint64_t unread() const { return unread_; }
    // Limits reached: keys not held (counted as other), events of
    // containers past the limit, processes not followed.
    bool keyLimitReached() const { return keysRefused_ > 0; }
    std::uint64_t otherContainerEvents() const { return otherContainerEvents_; }
    std::uint64_t unnamedRepeats() const { return unnamedRepeats_; }
    std::uint64_t pidsNotFollowed() const { return pidsNotFollowed_; }
    std::uint64_t notHappenedTotal() const { return notHappenedTotal_; }
    const ReportOptions &options() const { return options_; }

private:
    bool takeKey();
    // True when the container is reported; notes which of the texts asked
    // for named it.
    // The common answers (nothing asked for; the last line's host and
    // stream) inline, asked of every line; the rest out of line.
    bool wanted(std::string_view id, std::string_view name) {
        return options_.containers.empty() || wantedAmong(id, name);
    }
    bool wantedAmong(std::string_view id, std::string_view name);
    bool wantedHost(std::string_view host) { return options_.hosts.empty() || wantedHostAmong(host); }
    bool wantedHostAmong(std::string_view host);
    ContainerReport *containerOf(const HostReport *host, std::string_view id);
    // The container of id on host already held, nullptr when none is.
    ContainerReport *findContainer(const HostReport *host, std::string_view id);
    HostReport *hostOf(std::string_view name);
    // The host of name already held, nullptr when none is. The records of
    // a host come together: the last one's, mostly.
    HostReport *findHost(std::string_view name) {
        return lastHost_ && equalText(lastHost_->name, name) ? lastHost_ : findOtherHost(name);
    }
    HostReport *findOtherHost(std::string_view name);
    // The window of host's stream, nullptr when past the key limit.
    StreamState *streamOf(HostReport *host, std::string_view stream) {
        return lastStreamState_ && lastStreamState_->host == host && equalText(lastStreamText_, stream)
                   ? lastStreamState_
                   : otherStreamOf(host, stream);
    }
    StreamState *otherStreamOf(HostReport *host, std::string_view stream);
    // True when a record of host at place (line) is to be counted: not
    // one read already under its seq. *state: its stream's, when it has one.
    bool firstReading(HostReport *host, bool placed, std::string_view stream, std::uint64_t seq, std::string_view line,
                      StreamState **state);
    // Counts key; its number in the pool when it has one, else kNone.
    std::uint32_t count(CountTable &table, std::string_view key, std::uint64_t *other,
                        std::uint32_t number = StringPool::kNone, std::size_t hash = 0, bool hashed = false);
    // The remote key of a network event into remote_.
    void remoteKey(const EventView &event);
    void span(DenyIndex &index, int control, std::uint32_t pathNumber, const EventView &event, std::string_view program,
              std::uint64_t *other);
    // True when the event comes after a permissive exectl event of its
    // process; a permissive exectl event starts that process's window.
    bool afterDenied(const EventView &event, const ContainerReport &c);

    ReportOptions options_;
    std::size_t keysUsed_ = 0;
    std::atomic<std::size_t> *sharedKeys_ = nullptr;
    std::uint64_t keysRefused_ = 0;
    // Looked up by a view of the line, without a string made for it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, ContainerReport, TextHash, std::equal_to<>> containers_;
    std::unique_ptr<StringPool> pool_ = std::make_unique<StringPool>();
    std::vector<std::unique_ptr<StringPool>> absorbedPools_;
    std::uint64_t otherContainerEvents_ = 0, unnamedRepeats_ = 0, unread_ = 0;
    bool lineFormatSeen_ = false;
    bool capped_ = false;
    bool windowHeld_ = false;
    std::vector<char> matched_;      // by index of options_.containers
    std::vector<char> hostMatched_;  // by index of options_.hosts
    std::map<std::string, HostReport, std::less<>> hosts_;
    HostReport *lastHost_ = nullptr;
    // The streams by host and stream, and by stream for its seals (the
    // stream's last host).
    std::unordered_map<std::string, StreamState> streamStates_;
    std::unordered_map<std::string, StreamState *, TextHash, std::equal_to<>> sealedStreams_;
    StreamState *lastStreamState_ = nullptr;
    std::string lastStreamText_;
    StreamWindows windows_;
    std::vector<SeqConflict> conflicts_;
    std::string keyText_;  // a lookup's key, reused
    ContainerReport *lastContainer_ = nullptr;
    // Containers met lately, by a hash of their id's last bytes: most
    // lines find theirs here without hashing the whole id.
    std::array<ContainerReport *, 256> recent_{};
    // A process: its stream's and container's indexes and its pid.
    struct ProcessKey {
        std::uint32_t stream = 0, container = 0;
        std::uint64_t pid = 0;
        bool operator==(const ProcessKey &) const = default;
    };
    struct ProcessKeyHash {
        std::size_t operator()(const ProcessKey &k) const noexcept {
            return mixBits(k.pid * 0x9e3779b97f4a7c15ull ^ (std::uint64_t{k.stream} << 32 | k.container));
        }
    };
    // A process -> the second of its permissive exectl event; kNoWindow
    // once that window is closed (the entry stays until the table is
    // rebuilt, which keeps the open ones).
    static constexpr std::int64_t kNoWindow = std::numeric_limits<std::int64_t>::min();
    FlatIndex<ProcessKey, std::int64_t, ProcessKeyHash> deniedProcesses_;
    std::size_t openWindows_ = 0, mostOpenWindows_ = 0;
    std::uint64_t pidsNotFollowed_ = 0, notHappenedTotal_ = 0;
    // The streams met, by index (bounded like the pid table); the last one.
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> streams_;
    std::string lastStream_;
    std::string remote_;
    std::uint32_t lastStreamIndex_ = 0;
};

}  // namespace vrex
