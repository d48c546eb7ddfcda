// What the converter writes no event for is counted, never dropped in
// silence: records skipped, by reason, and repeats, per container, for the
// records that say how many the duplicate cache held back.
#pragma once

#include "log_converter.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vrex {

// Containers counted apart in one tally; repeats of any further container
// until the next record are counted together, under no container id. With
// ids of at most 4 KiB, the tally holds at most about 4 MiB.
inline constexpr std::size_t kRepeatTallyContainers = 1024;

struct SkipCounts {
    std::atomic<std::uint64_t> byReason[kSkipReasons] = {};

    void add(SkipReason reason) { byReason[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t of(SkipReason reason) const {
        return byReason[static_cast<int>(reason)].load(std::memory_order_relaxed);
    }
    // "line_too_long 0, two_container_ids 1, ..." for the status line.
    std::string describe() const;
};

// Repeats per container since the last time they were taken. Any thread.
class RepeatTally {
public:
    struct Entry {
        bool overflow = false;  // the containers past the limit
        std::string containerId;
        std::uint64_t count = 0;
        std::int64_t fromMs = 0;  // audit times of the first and last repeat
        std::int64_t toMs = 0;
    };

    void add(const std::string &containerId, std::int64_t ms);
    // Everything counted, the tally left empty.
    std::vector<Entry> take();
    // Counts taken but not written go back, to be written with the next.
    void giveBack(const std::vector<Entry> &entries);

private:
    static void merge(Entry &into, std::uint64_t count, std::int64_t fromMs, std::int64_t toMs);

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> byContainer_;
    Entry overflow_{true, {}, 0, 0, 0};
};

}  // namespace vrex
