/*
 * Formats the skip counters and keeps RepeatTally, which counts events per container id in a cell
 * per event type and status type, each with the earliest and latest time seen. Ids past
 * kRepeatTallyContainers share the overflow_ cells, and recent_ caches pointers to recently used
 * map entries. take drains the counts as entries, peek builds entries within a byte budget,
 * subtract removes written counts and giveBack merges entries back.
 */
#include "identity/event_counts.h"

#include <algorithm>

namespace vrex {

std::string SkipCounts::describe() const {
    std::string text;
    // Reason 0 is left out; each other reason reads as its name and count, joined by commas.
    for (int r = 1; r < kSkipReasons; ++r) {
        if (!text.empty())
            text.append(", ");
        text.append(skipReasonName(static_cast<SkipReason>(r))).append(" ").append(std::to_string(byReason[r].load()));
    }
    return text;
}

void RepeatTally::merge(Count &into, std::uint64_t count, std::int64_t fromMs, std::int64_t toMs) {
    // A zero count marks an unused cell: merge(3, 100, 200) into it gives {3, 100, 200}, then
    // merge(1, 50, 150) widens it to {4, 50, 200}.
    if (into.count == 0) {
        into.fromMs = fromMs;
        into.toMs = toMs;
    } else {
        into.fromMs = std::min(into.fromMs, fromMs);
        into.toMs = std::max(into.toMs, toMs);
    }
    into.count += count;
}

RepeatTally::Counts &RepeatTally::countsOf(const std::string &containerId) {
    auto it = byContainer_.find(containerId);
    if (it != byContainer_.end())
        return it->second;
    if (byContainer_.size() >= kRepeatTallyContainers)
        return overflow_;
    return byContainer_.emplace(containerId, Counts{}).first->second;
}

void RepeatTally::add(const std::string &containerId, int eventType, int statusType, std::int64_t ms) {
    if (!validKind(eventType, statusType))
        return;
    std::lock_guard lock(mutex_);
    int found = 0;
    while (found < kRecent && recent_[found] && recent_[found]->first != containerId)
        ++found;
    if (found == kRecent || !recent_[found]) {
        auto it = byContainer_.find(containerId);
        if (it == byContainer_.end() && byContainer_.size() < kRepeatTallyContainers)
            it = byContainer_.emplace(containerId, Counts{}).first;
        if (it == byContainer_.end()) {
            merge(overflow_[eventType - 1][statusType - 1], 1, ms, ms);
            return;
        }
        // A new entry goes in the last slot, evicting the least recent, and the shift below brings
        // it to the front: slots [A, null, null, null] become [B, A, null, null].
        found = kRecent - 1;
        recent_[found] = &*it;
    }
    // To the front.
    auto *entry = recent_[found];
    for (; found > 0; --found)
        recent_[found] = recent_[found - 1];
    recent_[0] = entry;
    // Types are 1-based: event type 2 with status type 1 lands in cell [1][0].
    merge(entry->second[eventType - 1][statusType - 1], 1, ms, ms);
}

void RepeatTally::appendEntries(std::vector<Entry> &entries, bool overflow, const std::string &containerId,
                                const Counts &counts) {
    for (int e = 0; e < 3; ++e)
        for (int s = 0; s < 2; ++s)
            if (const Count &c = counts[e][s]; c.count > 0)
                entries.push_back(
                    Entry{overflow, overflow ? std::string() : containerId, e + 1, s + 1, c.count, c.fromMs, c.toMs});
}

// The containers counted, in the order their records are written.
std::vector<const std::string *> RepeatTally::sortedIds() const {
    std::vector<const std::string *> ids;
    ids.reserve(byContainer_.size());
    for (const auto &[id, counts] : byContainer_)
        ids.push_back(&id);
    std::sort(ids.begin(), ids.end(), [](const std::string *a, const std::string *b) { return *a < *b; });
    return ids;
}

std::vector<RepeatTally::Entry> RepeatTally::take() {
    std::lock_guard lock(mutex_);
    const std::vector<const std::string *> ids = sortedIds();
    std::vector<Entry> entries;
    for (const std::string *id : ids)
        appendEntries(entries, false, *id, byContainer_.at(*id));
    appendEntries(entries, true, {}, overflow_);
    // recent_ points into byContainer_, so it is emptied before the map is cleared.
    forgetRecent();
    byContainer_.clear();
    overflow_ = Counts{};
    return entries;
}

void RepeatTally::giveBack(const std::vector<Entry> &entries) {
    std::lock_guard lock(mutex_);
    for (const Entry &e : entries) {
        if (!validKind(e.eventType, e.statusType) || e.count == 0)
            continue;
        // countsOf sends an id that no longer fits under the cap to overflow_.
        Counts &counts = e.overflow ? overflow_ : countsOf(e.containerId);
        merge(counts[e.eventType - 1][e.statusType - 1], e.count, e.fromMs, e.toMs);
    }
}

std::vector<RepeatTally::Entry> RepeatTally::peek(std::size_t budget) {
    std::lock_guard lock(mutex_);
    const std::vector<const std::string *> ids = sortedIds();
    std::vector<Entry> entries;
    Counts shared = overflow_;
    std::size_t used = 0;
    for (const std::string *id : ids) {
        const Counts &counts = byContainer_.at(*id);
        const std::size_t had = entries.size();
        appendEntries(entries, false, *id, counts);
        // Each entry costs kSavedEntryBytes plus twice the id's length; a container whose entries
        // do not fit is folded into a copy of overflow_, and a later, smaller one may still fit.
        const std::size_t cost = (entries.size() - had) * (kSavedEntryBytes + 2 * id->size());
        if (used + cost <= budget) {
            used += cost;
            continue;
        }
        entries.resize(had);
        for (int e = 0; e < 3; ++e)
            for (int s = 0; s < 2; ++s)
                if (const Count &c = counts[e][s]; c.count > 0)
                    merge(shared[e][s], c.count, c.fromMs, c.toMs);
    }
    // The overflow entries are added whatever the budget, and the tally itself is left unchanged.
    appendEntries(entries, true, {}, shared);
    return entries;
}

void RepeatTally::subtract(const Entry &written) {
    if (!validKind(written.eventType, written.statusType))
        return;
    std::lock_guard lock(mutex_);
    std::uint64_t left = written.count;
    const auto takeFrom = [&left](Count &c) {
        const std::uint64_t n = std::min(left, c.count);
        c.count -= n;
        left -= n;
    };
    // The count comes off the container's cell first and any rest off the overflow cell: writing 5
    // with 3 in the cell and 4 in overflow leaves 0 and 2.
    if (!written.overflow) {
        auto it = byContainer_.find(written.containerId);
        if (it != byContainer_.end()) {
            takeFrom(it->second[written.eventType - 1][written.statusType - 1]);
            bool any = false;
            for (const auto &byStatus : it->second)
                for (const Count &c : byStatus)
                    any = any || c.count > 0;
            if (!any) {
                // A container whose six cells are all zero is dropped; recent_ may point at it, so
                // it is cleared first.
                forgetRecent();
                byContainer_.erase(it);
            }
        }
    }
    takeFrom(overflow_[written.eventType - 1][written.statusType - 1]);
}

bool RepeatTally::empty() {
    std::lock_guard lock(mutex_);
    if (!byContainer_.empty())
        return false;
    for (const auto &byStatus : overflow_)
        for (const Count &c : byStatus)
            if (c.count > 0)
                return false;
    return true;
}

}  // namespace vrex
