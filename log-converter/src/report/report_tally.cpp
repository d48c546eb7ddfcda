#include "report/report_tally.h"

#include <algorithm>
#include <utility>

namespace vrex {

std::uint64_t ContainerReport::total() const {
    std::uint64_t sum = 0;
    for (const auto &byStatus : counts)
        for (std::uint64_t n : byStatus)
            sum += n;
    return sum;
}

std::uint64_t ContainerReport::permissive() const {
    std::uint64_t sum = 0;
    for (const auto &byStatus : counts)
        sum += byStatus[1];
    return sum;
}

std::uint64_t *CountTable::find(std::string_view key, std::size_t hash) {
    if (slots_.empty())
        return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        if (slot.place == 0)
            return nullptr;
        if (slot.hash == hash && entries_[slot.place - 1].first == key)
            return &entries_[slot.place - 1].second;
    }
}

void CountTable::place(std::size_t hash, std::uint32_t place) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].place != 0)
        i = (i + 1) & mask;
    slots_[i] = {hash, place};
}

void CountTable::insert(std::string_view key, std::size_t hash) {
    // At most half full: probes stay short.
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot &slot : old)
            if (slot.place != 0)
                place(slot.hash, slot.place);
    }
    entries_.emplace_back(std::string(key), 1);
    place(hash, static_cast<std::uint32_t>(entries_.size()));
}

std::size_t DenyKeyHash::operator()(const DenyKey &k) const noexcept {
    const std::hash<std::string> h;
    return ((h(k.path) * 31 + h(k.operation)) * 31 + h(k.program)) * 31 + static_cast<std::size_t>(k.control);
}

ReportTally::ReportTally(ReportOptions options) : options_(std::move(options)) {}

bool ReportTally::takeKey() {
    if (keysUsed_ >= options_.maxKeys) {
        ++keysRefused_;
        return false;
    }
    ++keysUsed_;
    return true;
}

bool ReportTally::wanted(const std::string &id, const EventDetails *details) const {
    if (options_.containers.empty())
        return true;
    for (const std::string &asked : options_.containers)
        if (id.starts_with(asked) || (details && !details->containerName.empty() && details->containerName == asked))
            return true;
    return false;
}

ContainerReport *ReportTally::containerOf(const std::string &id) {
    if (lastContainer_ && lastContainer_->id == id)
        return lastContainer_;
    if (auto it = containers_.find(id); it != containers_.end())
        return lastContainer_ = &it->second;
    if (!takeKey())
        return nullptr;
    ContainerReport &made = containers_[id];
    made.id = id;
    made.index = static_cast<std::uint32_t>(containers_.size());
    return lastContainer_ = &made;
}

void ReportTally::count(CountTable &table, std::string_view key, std::uint64_t *other) {
    const std::size_t hash = std::hash<std::string_view>()(key);
    if (std::uint64_t *n = table.find(key, hash))
        ++*n;
    else if (takeKey())
        table.insert(key, hash);
    else
        ++*other;
}

void ReportTally::span(DenySpans &map, const DenyKey &key, std::int64_t second, std::uint64_t *other) {
    auto it = map.find(key);
    if (it == map.end()) {
        if (!takeKey()) {
            ++*other;
            return;
        }
        it = map.emplace(key, DenySpan{0, second, second}).first;
    }
    DenySpan &s = it->second;
    ++s.count;
    s.first = std::min(s.first, second);
    s.last = std::max(s.last, second);
}

bool ReportTally::afterDenied(const EventIdentity &event, const ContainerReport &c, const EventDetails &details,
                              const std::string &stream) {
    if (stream != lastStream_ || streams_.empty()) {
        auto found = streams_.find(stream);
        if (found == streams_.end()) {
            if (streams_.size() >= options_.maxKeys) {
                ++pidsNotFollowed_;
                return false;
            }
            found = streams_.emplace(stream, static_cast<std::uint32_t>(streams_.size())).first;
        }
        lastStream_ = stream;
        lastStreamIndex_ = found->second;
    }
    const ProcessKey key{lastStreamIndex_, c.index, details.pid};
    const bool exec = event.eventType == 1;
    if (deniedProcesses_.empty() && !(exec && event.statusType == 2))
        return false;
    auto it = deniedProcesses_.find(key);
    bool after = false;
    if (it != deniedProcesses_.end()) {
        const std::int64_t since = event.second - it->second;
        if (exec || since > kFollowSeconds || since < 0)
            deniedProcesses_.erase(it);  // a new program, or the window is over
        else
            after = true;
    }
    // An exectl event is judged on its own; a permissive one starts its
    // process's window.
    if (exec && event.statusType == 2) {
        if (deniedProcesses_.size() < options_.maxKeys)
            deniedProcesses_.emplace(key, event.second);
        else
            ++pidsNotFollowed_;
    }
    return after;
}

void ReportTally::addEvent(const EventIdentity &event, const EventDetails *details, const std::string *stream) {
    if (event.eventType < 1 || event.eventType > kControls || event.statusType < 1 || event.statusType > kStatuses)
        return;
    if (event.second < options_.since || event.second > options_.until || !wanted(event.containerId, details))
        return;
    ContainerReport *c = containerOf(event.containerId);
    if (!c) {
        ++otherContainerEvents_;
        return;
    }
    const int control = event.eventType - 1, status = event.statusType - 1;
    if (details) {
        // The description the newest events give.
        const auto keep = [](std::string *into, const std::string &given) {
            if (!given.empty())
                *into = given;
        };
        keep(&c->name, details->containerName);
        keep(&c->image, details->image);
        keep(&c->pod, details->pod);
        keep(&c->kubeNamespace, details->kubeNamespace);
    }
    if (!c->seen) {
        c->seen = true;
        c->first = c->last = event.second;
    } else {
        c->first = std::min(c->first, event.second);
        c->last = std::max(c->last, event.second);
    }
    ++c->counts[control][status];
    count(c->paths[control], event.path, &c->otherPaths[control]);
    if (control == 2 && details && !details->remoteAddr.empty()) {
        remote_.assign(details->remoteAddr);
        if (!details->remotePort.empty())
            remote_.append(" ").append(details->remotePort);
        count(c->remotes, remote_, &c->otherRemotes);
    }
    // Floor division: hours before 1970 too.
    const std::int64_t hour = event.second / 3600 - (event.second % 3600 < 0 ? 1 : 0);
    if (c->lastHourCounts && c->lastHour == hour) {
        ++(*c->lastHourCounts)[control];
    } else if (auto it = c->hours.find(hour); it != c->hours.end()) {
        ++it->second[control];
        c->lastHour = hour;
        c->lastHourCounts = &it->second;
    } else if (takeKey()) {
        auto &counts = c->hours[hour];
        ++counts[control];
        c->lastHour = hour;
        c->lastHourCounts = &counts;
    } else {
        ++c->otherHours;
    }

    const bool after = details && details->pidGiven && stream && afterDenied(event, *c, *details, *stream);
    if (after)
        ++notHappenedTotal_;
    if (status != 1 && !after)
        return;
    // Into a key kept between events: its strings' room is reused.
    denyKey_.control = control;
    denyKey_.path.assign(event.path);
    denyKey_.operation.assign(details ? details->operation : std::string_view());
    denyKey_.program.assign(details ? (details->exe.empty() ? details->comm : details->exe) : std::string_view());
    if (after)
        span(c->notHappened, denyKey_, event.second, &c->otherNotHappened);
    else
        span(c->wouldDeny, denyKey_, event.second, &c->otherWouldDeny);
}

void ReportTally::addRepeats(const RepeatTally::Entry &entry, const EventDetails &details) {
    if (entry.eventType < 1 || entry.eventType > kControls || entry.statusType < 1 || entry.statusType > kStatuses)
        return;
    if ((details.to != 0 && details.to < options_.since) || (details.from != 0 && details.from > options_.until))
        return;
    if (entry.overflow || entry.containerId.empty()) {
        if (options_.containers.empty())
            unnamedRepeats_ += entry.count;
        return;
    }
    if (!wanted(entry.containerId, &details))
        return;
    ContainerReport *c = containerOf(entry.containerId);
    if (!c) {
        otherContainerEvents_ += entry.count;
        return;
    }
    c->counts[entry.eventType - 1][entry.statusType - 1] += entry.count;
    c->repeated += entry.count;
}

std::vector<const ContainerReport *> ReportTally::sorted() const {
    std::vector<const ContainerReport *> out;
    out.reserve(containers_.size());
    for (const auto &[id, c] : containers_)
        out.push_back(&c);
    std::sort(out.begin(), out.end(), [](const ContainerReport *a, const ContainerReport *b) {
        const std::uint64_t ta = a->total(), tb = b->total();
        return ta != tb ? ta > tb : a->id < b->id;
    });
    return out;
}

}  // namespace vrex
