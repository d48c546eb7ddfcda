/*
 * Renders the skip counts for the status line and keeps the repeat tally per container, all under
 * one mutex: add counts one repeat, take empties the tally into a list sorted by id with the
 * shared overflow entry last, and giveBack merges unwritten entries back in under the same
 * container limit.
 */
#include "event_counts.h"

#include <algorithm>
#include <utility>

namespace vrex {

std::string SkipCounts::describe() const {
    std::string text;
    // Reason 0 is left out; each other reason gives its name and count.
    for (int r = 1; r < kSkipReasons; ++r) {
        if (!text.empty())
            text.append(", ");
        text.append(skipReasonName(static_cast<SkipReason>(r))).append(" ").append(std::to_string(byReason[r].load()));
    }
    return text;
}

// An empty entry takes the span as given; otherwise it widens to cover both, so 100..200 merged
// with 50..150 gives 50..200.
void RepeatTally::merge(Entry &into, std::uint64_t count, std::int64_t fromMs, std::int64_t toMs) {
    if (into.count == 0) {
        into.fromMs = fromMs;
        into.toMs = toMs;
    } else {
        into.fromMs = std::min(into.fromMs, fromMs);
        into.toMs = std::max(into.toMs, toMs);
    }
    into.count += count;
}

void RepeatTally::add(const std::string &containerId, std::int64_t ms) {
    std::lock_guard lock(mutex_);
    auto it = byContainer_.find(containerId);
    if (it == byContainer_.end()) {
        // A new container past the limit is counted in the shared overflow entry.
        if (byContainer_.size() >= kRepeatTallyContainers) {
            merge(overflow_, 1, ms, ms);
            return;
        }
        it = byContainer_.emplace(containerId, Entry{false, containerId, 0, 0, 0}).first;
    }
    merge(it->second, 1, ms, ms);
}

std::vector<RepeatTally::Entry> RepeatTally::take() {
    std::lock_guard lock(mutex_);
    std::vector<Entry> entries;
    entries.reserve(byContainer_.size() + 1);
    for (auto &[id, entry] : byContainer_)
        entries.push_back(std::move(entry));
    byContainer_.clear();
    // In a stable order: by container id, the rest last.
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.containerId < b.containerId; });
    // Appended only when it counted something, and reset empty in its place.
    if (overflow_.count > 0)
        entries.push_back(std::exchange(overflow_, Entry{true, {}, 0, 0, 0}));
    return entries;
}

void RepeatTally::giveBack(const std::vector<Entry> &entries) {
    std::lock_guard lock(mutex_);
    for (const Entry &e : entries) {
        if (e.overflow) {
            merge(overflow_, e.count, e.fromMs, e.toMs);
            continue;
        }
        auto it = byContainer_.find(e.containerId);
        if (it == byContainer_.end()) {
            if (byContainer_.size() >= kRepeatTallyContainers) {
                merge(overflow_, e.count, e.fromMs, e.toMs);
                continue;
            }
            it = byContainer_.emplace(e.containerId, Entry{false, e.containerId, 0, 0, 0}).first;
        }
        merge(it->second, e.count, e.fromMs, e.toMs);
    }
}

}  // namespace vrex
