// What the converter writes no event for is counted, never dropped in
// silence: records skipped, by reason, and repeats, per container, event
// kind and status, for the records that say how many the duplicate cache
// held back.
#pragma once

#include "record/parsed_record.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vrex {

// Containers counted apart in one tally; repeats of any further container
// until the next record are counted together, under no container id (by
// kind and status still). With ids of at most 4 KiB, the tally holds at
// most about 4 MiB.
inline constexpr std::size_t kRepeatTallyContainers = 1024;
// What a saved count takes besides its container id: its kind, status,
// count and two times.
inline constexpr std::size_t kSavedEntryBytes = 64;

struct SkipCounts {
    std::atomic<std::uint64_t> byReason[kSkipReasons] = {};

    void add(SkipReason reason) { byReason[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t of(SkipReason reason) const {
        return byReason[static_cast<int>(reason)].load(std::memory_order_relaxed);
    }
    // "line_too_long 0, two_container_ids 1, ..." for the status line.
    std::string describe() const;
};

// Repeats per container, event kind and status since the last time they
// were taken. Any thread.
class RepeatTally {
public:
    struct Entry {
        bool overflow = false;  // the containers past the limit
        std::string containerId;
        int eventType = 0;   // as in ParsedRecord
        int statusType = 0;  // as in ParsedRecord
        std::uint64_t count = 0;
        std::int64_t fromMs = 0;  // audit times of the first and last repeat
        std::int64_t toMs = 0;

        bool operator==(const Entry &) const = default;
    };

    // A repeat of a valid event (kind 1 to 3, status 1 or 2; others are
    // not counted).
    void add(const std::string &containerId, int eventType, int statusType, std::int64_t ms);
    // Everything counted, the tally left empty: in a stable order, by
    // container id, kind and status, the containers past the limit last.
    std::vector<Entry> take();
    // Counts taken but not written go back, to be written with the next.
    void giveBack(const std::vector<Entry> &entries);
    // What take() would give, the tally left as it is, for saving: the
    // containers whose entries would take more than budget bytes in all
    // (kSavedEntryBytes and twice the id's length each) are counted with
    // those past the limit.
    std::vector<Entry> peek(std::size_t budget);
    // Takes a count written by an earlier run (a repeats record found again
    // after a crash) off the counts: off the container's, and what that
    // lacks off the shared ones of its kind and status.
    void subtract(const Entry &written);
    bool empty();

private:
    struct Count {
        std::uint64_t count = 0;
        std::int64_t fromMs = 0;
        std::int64_t toMs = 0;
    };
    // One container's counts, by kind and status less one.
    using Counts = std::array<std::array<Count, 2>, 3>;

    static bool validKind(int eventType, int statusType) {
        return eventType >= 1 && eventType <= 3 && statusType >= 1 && statusType <= 2;
    }
    static void merge(Count &into, std::uint64_t count, std::int64_t fromMs, std::int64_t toMs);
    // The counts of a container, made when it fits; the shared ones when not.
    Counts &countsOf(const std::string &containerId);
    // Call with mutex_ held.
    std::vector<const std::string *> sortedIds() const;
    static void appendEntries(std::vector<Entry> &entries, bool overflow, const std::string &containerId,
                              const Counts &counts);

    std::mutex mutex_;
    std::unordered_map<std::string, Counts> byContainer_;
    Counts overflow_{};
    // The containers add() counted last (repeats come in runs, of a few
    // containers at a time), most recent first: their entries, until an
    // entry is erased.
    static constexpr int kRecent = 4;
    std::unordered_map<std::string, Counts>::value_type *recent_[kRecent] = {};
    void forgetRecent() {
        for (auto &entry : recent_)
            entry = nullptr;
    }
};

}  // namespace vrex
