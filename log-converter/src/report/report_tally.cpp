/*
 * Tallies report events per container, keyed by host name and container id, with paths, remotes
 * and would-deny entries numbered in a string pool and every new entry drawn from one maxKeys
 * budget through takeKey. A caller may run prefetch on an event first, which only looks things up
 * and stores what it found in the event's found fields; addEvent then filters the event, drops a
 * record already read, finds or creates its container and adds to its counts, path and remote
 * tables, hours and spans. addRepeats adds the counts of repeat summaries in the same way, without
 * paths or hours. sorted turns the numbered tables into text and orders the containers, absorb
 * merges a second tally into this one, and sharesMakeOne tells whether the merged tally stayed
 * within its limits. The one-entry container cache and the 256 recent slots point into
 * containers_, so absorb clears them on both sides.
 */
#include "report/report_tally.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vrex {

// Adds every control's and status's count with cappedSum. When an addition saturates it sets
// *capped but never clears it, so a caller can gather one flag over many containers.
std::uint64_t ContainerReport::total(bool *capped) const {
    bool over = false;
    std::uint64_t sum = 0;
    for (const auto &byStatus : counts)
        for (std::uint64_t n : byStatus)
            sum = cappedSum(sum, n, &over);
    if (capped && over)
        *capped = true;
    return sum;
}

// Adds only the status column at index 1 of each control. The saturation flag is worked out here
// but not reported.
std::uint64_t ContainerReport::permissive() const {
    bool over = false;
    std::uint64_t sum = 0;
    for (const auto &byStatus : counts)
        sum = cappedSum(sum, byStatus[1], &over);
    return sum;
}

// matched_ and hostMatched_ hold one zero flag for each asked container and host, in the options'
// order.
ReportTally::ReportTally(ReportOptions options)
    : options_(std::move(options)), matched_(options_.containers.size(), 0), hostMatched_(options_.hosts.size(), 0) {}

// Starts from the tally's own capped_ and lets each container's total set it too. The totals
// themselves are thrown away.
bool ReportTally::countsCapped() const {
    bool capped = capped_;
    for (const auto &[id, c] : containers_)
        c.total(&capped);
    return capped;
}

// Every new container, table string, hour and span passes through here. Once keysUsed_ reaches
// maxKeys each later request is refused and counted in keysRefused_, which sharesMakeOne reads.
// The shared counter, when one is set, sees each key taken.
bool ReportTally::takeKey() {
    if (keysUsed_ >= options_.maxKeys) {
        ++keysRefused_;
        return false;
    }
    ++keysUsed_;
    if (sharedKeys_)
        sharedKeys_->fetch_add(1, std::memory_order_relaxed);
    return true;
}

// An id matches when it starts with the asked text, and a name only when it is given and equal to
// it. Every asked entry that matches is flagged, not just the first, so "ab" and "ab12" both match
// the id "ab1234".
bool ReportTally::wantedAmong(std::string_view id, std::string_view name) {
    bool any = false;
    for (std::size_t i = 0; i < options_.containers.size(); ++i) {
        const std::string &asked = options_.containers[i];
        if (id.starts_with(asked) || (!name.empty() && name == asked)) {
            matched_[i] = 1;
            any = true;
        }
    }
    return any;
}

namespace {

// Picks one of 256 slots from up to the id's last eight bytes, which are laid over its length and
// mixed with it. An empty id copies nothing, so its slot depends only on its length.
std::size_t recentSlot(std::string_view id) {
    std::uint64_t tail = id.size();
    const std::size_t n = std::min<std::size_t>(8, id.size());
    std::memcpy(&tail, id.data() + id.size() - n, n);
    return mixBits(tail ^ id.size()) & 255;
}

}  // namespace

// Tries the id's recent slot first, comparing the host pointer and the id. On a miss it looks up
// the host/id pair and keeps the hit in that slot. It never creates a container.
ContainerReport *ReportTally::findContainer(const HostReport *host, std::string_view id) {
    ContainerReport *&recent = recent_[recentSlot(id)];
    if (recent && recent->hostReport == host && equalText(recent->id, id))
        return recent;
    // Keyed by host and id: the same id on two hosts is two containers.
    pairKey(&keyText_, host->name, id);
    const auto it = containers_.find(keyText_);
    if (it == containers_.end())
        return nullptr;
    return recent = &it->second;
}

// Checks the one-entry cache, then findContainer, and takes a key only to create a container. A
// refused key returns null, which the callers count as an event of another container.
ContainerReport *ReportTally::containerOf(const HostReport *host, std::string_view id) {
    if (lastContainer_ && lastContainer_->hostReport == host && equalText(lastContainer_->id, id))
        return lastContainer_;
    if (ContainerReport *found = findContainer(host, id))
        return lastContainer_ = found;
    if (!takeKey())
        return nullptr;
    pairKey(&keyText_, host->name, id);
    ContainerReport &made = containers_[keyText_];
    made.host = host->name;
    made.hostReport = host;
    made.id = id;
    // The index is the map's size after the insertion, so it starts at 1 and follows the order of
    // creation in this tally. It is part of the process key in afterDenied.
    made.index = static_cast<std::uint32_t>(containers_.size());
    made.pool = pool_.get();
    return lastContainer_ = recent_[recentSlot(id)] = &made;
}

// A pool number found ahead skips the lookup, and a hash given ahead (hashed) skips hashing. A
// string that is pooled and already in the table only has its count raised. Otherwise a key is
// needed: when it is refused the event adds to *other and the pool number is returned, which may
// be kNone. When it is granted the string is pooled if it is absent and then inserted into the
// table.
std::uint32_t ReportTally::count(CountTable &table, std::string_view key, std::uint64_t *other, std::uint32_t number,
                                 std::size_t hash, bool hashed) {
    // A number found ahead is the pool's; none found: look.
    if (!hashed && number == StringPool::kNone)
        hash = StringPool::hashOf(key);
    if (number == StringPool::kNone)
        number = pool_->find(key, hash);
    if (number != StringPool::kNone) {
        if (std::uint64_t *n = table.find(number)) {
            ++*n;
            return number;
        }
    }
    if (!takeKey()) {
        ++*other;
        return number;
    }
    if (number == StringPool::kNone)
        number = pool_->add(key, hashed ? hash : StringPool::hashOf(key));
    table.insert(number);
    return number;
}

// Builds the entry's key from control, path number and the pool numbers of operation and program.
// pathNumber is kNone when count was refused the path. A new entry costs a key, and a refusal adds
// to *other.
void ReportTally::span(DenyIndex &index, int control, std::uint32_t pathNumber, const EventView &event,
                       std::string_view program, std::uint64_t *other) {
    // A string not in the pool is in no entry yet: the entry is new.
    const auto numberOf = [this](std::uint32_t found, std::string_view text) {
        return found != StringPool::kNone ? found : pool_->find(text, StringPool::hashOf(text));
    };
    DenyNumbers key{static_cast<std::uint32_t>(control), pathNumber, numberOf(event.foundOperation, event.operation),
                    numberOf(event.foundProgram, program)};
    DenySpan *s = nullptr;
    // If any of the three strings is missing from the pool, no entry can hold it, so the lookup is
    // skipped.
    if (key.path != StringPool::kNone && key.operation != StringPool::kNone && key.program != StringPool::kNone)
        s = index.find(key);
    if (!s) {
        if (!takeKey()) {
            ++*other;
            return;
        }
        // Looked up again before it is added: the path, operation and
        // program may be one text (none of them given, in the line
        // format), which the pool must number once.
        const auto added = [this](std::uint32_t number, std::string_view text) {
            if (number != StringPool::kNone)
                return number;
            const std::size_t hash = StringPool::hashOf(text);
            const std::uint32_t found = pool_->find(text, hash);
            return found != StringPool::kNone ? found : pool_->add(text, hash);
        };
        key.path = added(key.path, event.path);
        key.operation = added(key.operation, event.operation);
        key.program = added(key.program, program);
        // The new span starts at count 0 with first and last set to this second, so the increment
        // below makes its count 1.
        s = index.insert(key, DenySpan{0, event.second, event.second});
    }
    ++s->count;
    s->first = std::min(s->first, event.second);
    s->last = std::max(s->last, event.second);
}

// True when the event falls in its process's window, which is opened by a permissive exectl event
// with the same stream, container index and pid and lasts kFollowSeconds. Each stream name gets a
// small index, and the last one is cached. When the streams table is full (maxKeys), an unknown
// stream is not followed.
bool ReportTally::afterDenied(const EventView &event, const ContainerReport &c) {
    // The empty check forces a lookup the first time, because the cached empty lastStream_ would
    // otherwise match an empty stream name.
    if (!equalText(event.stream, lastStream_) || streams_.empty()) {
        auto found = streams_.find(event.stream);
        if (found == streams_.end()) {
            if (streams_.size() >= options_.maxKeys) {
                ++pidsNotFollowed_;
                return false;
            }
            found = streams_.emplace(std::string(event.stream), static_cast<std::uint32_t>(streams_.size())).first;
        }
        lastStream_ = event.stream;
        lastStreamIndex_ = found->second;
    }
    const ProcessKey key{lastStreamIndex_, c.index, event.pid};
    // A permissive exectl event: the process ran a new program. A denied
    // one left it running the one it ran before.
    const bool opens = event.eventType == 1 && event.statusType == 2;
    // With no window open, only an opening event needs the table.
    if (openWindows_ == 0 && !opens)
        return false;
    // A closed window stays in the table as kNoWindow and is reused by the next opening.
    std::int64_t *window = deniedProcesses_.find(key);
    bool after = false;
    if (window && *window != kNoWindow) {
        const std::int64_t since = event.second - *window;
        if (since < 0) {
            // Timed before the window (a line out of order): judged on its
            // own, the window left as it is for the events after it.
            return false;
        }
        // An example: a window opened at 100 still covers an event at 100 + kFollowSeconds and
        // closes one second later. An opening event closes the old window here and reopens it
        // below, so openWindows_ ends unchanged.
        if (opens || since > kFollowSeconds) {
            *window = kNoWindow;  // a new program, or the window is over
            --openWindows_;
        } else {
            after = true;
        }
    }
    // A permissive exectl event starts its process's window.
    if (opens) {
        // maxKeys caps the open windows as well, and a refusal is counted in pidsNotFollowed_.
        if (openWindows_ >= options_.maxKeys) {
            ++pidsNotFollowed_;
        } else {
            if (window)
                *window = event.second;
            else
                deniedProcesses_.insert(key, event.second, [](std::int64_t w) { return w != kNoWindow; });
            // Keeps the peak number of open windows for sharesMakeOne.
            mostOpenWindows_ = std::max(mostOpenWindows_, ++openWindows_);
        }
    }
    return after;
}

// Builds "addr port", or addr alone when no port is given, into the reused remote_ buffer.
// prefetch and addEvent both build it here, so the hash that prefetch stores is the hash of the
// text that addEvent counts.
void ReportTally::remoteKey(const EventView &event) {
    remote_.assign(event.remoteAddr);
    if (!event.remotePort.empty())
        remote_.append(" ").append(event.remotePort);
}

// Only looks things up and never creates anything. It does not apply the container, host or time
// filters that addEvent applies. Each lookup that fails ends the work, leaving the later found
// fields at their none values, so addEvent looks again for them.
void ReportTally::prefetch(EventView &event) {
    if (event.eventType < 1 || event.eventType > kControls || event.statusType < 1 || event.statusType > kStatuses)
        return;
    HostReport *host = findHost(event.host);
    if (!host)
        return;
    event.foundHost = host;
    ContainerReport *c = lastContainer_;
    if (!c || c->hostReport != host || !equalText(c->id, event.containerId)) {
        c = findContainer(host, event.containerId);
        if (!c)
            return;
    }
    event.foundContainer = c;
    if (event.eventType == 3 && !event.remoteAddr.empty()) {
        // The remote key's place in the pool, fetched with the rest.
        remoteKey(event);
        event.remoteHash = StringPool::hashOf(remote_);
        event.remoteHashed = true;
        pool_->prefetch(event.remoteHash);
    }
    const std::uint32_t path = pool_->find(event.path, StringPool::hashOf(event.path));
    if (path == StringPool::kNone)
        return;
    event.foundPath = path;
    const int control = event.eventType - 1;
    c->paths[control].prefetch(path);
    if (event.statusType == 2) {
        // Its would-deny entry, when its strings are all held.
        const std::string_view program = event.exe.empty() ? event.comm : event.exe;
        event.foundOperation = pool_->find(event.operation, StringPool::hashOf(event.operation));
        event.foundProgram = pool_->find(program, StringPool::hashOf(program));
        if (event.foundOperation != StringPool::kNone && event.foundProgram != StringPool::kNone)
            c->wouldDenyIndex.prefetch(
                DenyNumbers{static_cast<std::uint32_t>(control), path, event.foundOperation, event.foundProgram});
    }
    // The process table is prefetched only when the event's stream is the cached last stream,
    // since only then is its index known.
    if (event.pidGiven && event.streamGiven && openWindows_ > 0 && equalText(event.stream, lastStream_))
        deniedProcesses_.prefetch(ProcessKey{lastStreamIndex_, c->index, event.pid});
}

// Checks run in this order: type range, asked container and host, then the inclusive since/until
// window. firstReading then drops a record that was already read and may hand back its stream
// state.
void ReportTally::addEvent(const EventView &event) {
    if (event.eventType < 1 || event.eventType > kControls || event.statusType < 1 || event.statusType > kStatuses)
        return;
    // The container first: one asked for is matched whatever the window.
    if (!wanted(event.containerId, event.containerName) || !wantedHost(event.host) || event.second < options_.since ||
        event.second > options_.until)
        return;
    windowHeld_ = true;
    HostReport *host = event.foundHost ? (lastHost_ = event.foundHost) : hostOf(event.host);
    StreamState *stream = nullptr;
    if (host && !firstReading(host, event.streamGiven, event.stream, event.seq, event.line, &stream))
        return;
    // With no host, or a refused container key, the event only adds to otherContainerEvents_.
    ContainerReport *c = !host                  ? nullptr
                         : event.foundContainer ? (lastContainer_ = event.foundContainer)
                                                : containerOf(host, event.containerId);
    if (!c) {
        otherContainerEvents_ = cappedSum(otherContainerEvents_, 1, &capped_);
        return;
    }
    ++host->records;
    if (stream) {
        ++stream->pending;
        // The stream's pending count grows and its pendingLow/pendingHigh range widens to this
        // event's seq.
        stream->pendingLow = std::min(stream->pendingLow, event.seq);
        stream->pendingHigh = std::max(stream->pendingHigh, event.seq);
    }
    const int control = event.eventType - 1, status = event.statusType - 1;
    // The description the newest events give.
    const auto keep = [](std::string *into, std::string_view given) {
        if (!given.empty() && *into != given)
            into->assign(given);
    };
    keep(&c->name, event.containerName);
    keep(&c->image, event.image);
    keep(&c->pod, event.pod);
    keep(&c->kubeNamespace, event.kubeNamespace);
    if (!c->seen) {
        c->seen = true;
        c->first = c->last = event.second;
    } else {
        c->first = std::min(c->first, event.second);
        c->last = std::max(c->last, event.second);
    }
    c->counts[control][status] = cappedSum(c->counts[control][status], 1, &capped_);
    const std::uint32_t pathNumber = count(c->paths[control], event.path, &c->otherPaths[control], event.foundPath);
    if (control == 2 && !event.remoteAddr.empty()) {
        remoteKey(event);
        count(c->remotes, remote_, &c->otherRemotes, StringPool::kNone, event.remoteHash, event.remoteHashed);
    }
    // Floor division: hours before 1970 too.
    const std::int64_t hour = event.second / 3600 - (event.second % 3600 < 0 ? 1 : 0);
    // For example, second -1 gives 0 - 1 = hour -1, not hour 0. The cached hour pointer lets a run
    // of events in one hour skip the map lookup, and a refused key adds to otherHours.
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

    // Followed only when the event gives both its pid and its stream.
    const bool after = event.pidGiven && event.streamGiven && afterDenied(event, *c);
    if (after)
        ++notHappenedTotal_;
    // Only status index 1 events or events after an opening get a span. An event inside a window
    // goes to notHappened instead of wouldDeny, even when its status is 1.
    if (status != 1 && !after)
        return;
    // The program is exe, or comm when exe is empty.
    const std::string_view program = event.exe.empty() ? event.comm : event.exe;
    if (after)
        span(c->notHappenedIndex, control, pathNumber, event, program, &c->otherNotHappened);
    else
        span(c->wouldDenyIndex, control, pathNumber, event, program, &c->otherWouldDeny);
}

// Adds a repeat summary's count to its container's counts and to repeated. It adds no paths, hours
// or spans.
void ReportTally::addRepeats(const RepeatTally::Entry &entry, const EventDetails &details, const JsonPlace &place,
                             std::string_view line) {
    if (entry.eventType < 1 || entry.eventType > kControls || entry.statusType < 1 || entry.statusType > kStatuses)
        return;
    // The summary is outside the window only when it ends before since or starts after until, and
    // a zero from or to leaves that side open. For example, to = 50 with since = 100 is outside.
    const bool inWindow =
        !((details.to != 0 && details.to < options_.since) || (details.from != 0 && details.from > options_.until));
    if (!wantedHost(details.host))
        return;
    // A summary with no container id, or one that overflowed, counts in unnamedRepeats_, and only
    // when no containers were asked for.
    if (entry.overflow || entry.containerId.empty()) {
        if (options_.containers.empty() && inWindow) {
            windowHeld_ = true;
            unnamedRepeats_ = cappedSum(unnamedRepeats_, entry.count, &capped_);
        }
        return;
    }
    if (!wanted(entry.containerId, details.containerName) || !inWindow)
        return;
    windowHeld_ = true;
    HostReport *host = hostOf(details.host);
    StreamState *stream = nullptr;
    if (host && !firstReading(host, place.given, place.stream, place.seq, line, &stream))
        return;
    ContainerReport *c = host ? containerOf(host, entry.containerId) : nullptr;
    if (!c) {
        otherContainerEvents_ = cappedSum(otherContainerEvents_, entry.count, &capped_);
        return;
    }
    std::uint64_t &n = c->counts[entry.eventType - 1][entry.statusType - 1];
    n = cappedSum(n, entry.count, &capped_);
    c->repeated = cappedSum(c->repeated, entry.count, &capped_);
}

// Although it is const, it settles each container's tables and rebuilds wouldDeny and notHappened
// as text keys through pool.at, so it belongs after tallying. The order is total descending, then
// id, then host. The pointers stay valid only while containers_ is unchanged.
std::vector<const ContainerReport *> ReportTally::sorted() const {
    std::vector<const ContainerReport *> out;
    out.reserve(containers_.size());
    const auto settle = [](const StringPool &pool, const DenyIndex &index, DenySpans *spans) {
        spans->clear();
        spans->reserve(index.size());
        index.forEach([&](const DenyNumbers &k, const DenySpan &span) {
            spans->emplace_back(
                DenyKey{static_cast<int>(k.control), pool.at(k.path), pool.at(k.operation), pool.at(k.program)}, span);
        });
    };
    for (const auto &[id, c] : containers_) {
        for (const CountTable &table : c.paths)
            table.settle(*c.pool);
        c.remotes.settle(*c.pool);
        settle(*c.pool, c.wouldDenyIndex, &c.wouldDeny);
        settle(*c.pool, c.notHappenedIndex, &c.notHappened);
        out.push_back(&c);
    }
    std::sort(out.begin(), out.end(), [](const ContainerReport *a, const ContainerReport *b) {
        const std::uint64_t ta = a->total(), tb = b->total();
        if (ta != tb)
            return ta > tb;
        return a->id != b->id ? a->id < b->id : a->host < b->host;
    });
    return out;
}

// Container nodes move by extract and insert without being rebuilt, and each is pointed at this
// tally's host of the same name, which is created when absent. The other's pools are kept in
// absorbedPools_, so the moved containers' pool pointers still lead to live pools.
void ReportTally::absorb(ReportTally &&other) {
    while (!other.containers_.empty()) {
        auto node = other.containers_.extract(other.containers_.begin());
        // Its host, this tally's (other's hosts go with it).
        HostReport &host = hosts_[node.mapped().host];
        host.name = node.mapped().host;
        node.mapped().hostReport = &host;
        containers_.insert(std::move(node));
    }
    absorbedPools_.push_back(std::move(other.pool_));
    for (auto &pool : other.absorbedPools_)
        absorbedPools_.push_back(std::move(pool));
    keysUsed_ += other.keysUsed_;
    keysRefused_ += other.keysRefused_;
    otherContainerEvents_ = cappedSum(otherContainerEvents_, other.otherContainerEvents_, &capped_);
    unnamedRepeats_ = cappedSum(unnamedRepeats_, other.unnamedRepeats_, &capped_);
    unread_ += other.unread_;
    lineFormatSeen_ = lineFormatSeen_ || other.lineFormatSeen_;
    capped_ = capped_ || other.capped_;
    windowHeld_ = windowHeld_ || other.windowHeld_;
    // The asked-for flags are merged by position, over the shorter of the two lists.
    for (std::size_t i = 0; i < matched_.size() && i < other.matched_.size(); ++i)
        matched_[i] = matched_[i] || other.matched_[i];
    for (std::size_t i = 0; i < hostMatched_.size() && i < other.hostMatched_.size(); ++i)
        hostMatched_[i] = hostMatched_[i] || other.hostMatched_[i];
    for (const auto &[name, theirs] : other.hosts_) {
        HostReport &h = hosts_[name];
        h.name = name;
        h.records += theirs.records;
        h.sealed += theirs.sealed;
        h.arrivedTwice += theirs.arrivedTwice;
        h.conflicting += theirs.conflicting;
        // sealsTwice takes the larger of the two values, while the other host counters are summed.
        h.sealsTwice = std::max(h.sealsTwice, theirs.sealsTwice);
    }
    for (SeqConflict &conflict : other.conflicts_)
        if (conflicts_.size() < kConflictsNamed)
            conflicts_.push_back(std::move(conflict));
    // Both tallies' caches point at moved containers or at hosts that are no longer used, so all
    // of them are cleared.
    lastHost_ = nullptr;
    other.lastHost_ = nullptr;
    pidsNotFollowed_ += other.pidsNotFollowed_;
    notHappenedTotal_ += other.notHappenedTotal_;
    lastContainer_ = nullptr;
    recent_.fill(nullptr);
    other.recent_.fill(nullptr);
    other.lastContainer_ = nullptr;
}

// True when the two tallies, read as one, would have refused nothing. For example, with maxKeys
// 100, keys used of 60 and 30 give 90 and pass, while 60 and 50 fail.
bool ReportTally::sharesMakeOne(const ReportTally &other) const {
    // One tally holds at most what the two hold together, so below the
    // limit together it never met it; the open windows likewise at their
    // most, and the streams.
    const std::size_t limit = options_.maxKeys;
    return keysRefused_ == 0 && other.keysRefused_ == 0 && pidsNotFollowed_ == 0 && other.pidsNotFollowed_ == 0 &&
           keysUsed_ + other.keysUsed_ <= limit && mostOpenWindows_ + other.mostOpenWindows_ <= limit &&
           streams_.size() + other.streams_.size() <= limit;
}

}  // namespace vrex
