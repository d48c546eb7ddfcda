// The tally's hosts and their streams: which host a record names, a
// record read again under its stream and seq, and what the seals cover.
#include "report/report_tally.h"

#include <algorithm>
#include <limits>

namespace vrex {

std::uint64_t ReportTally::arrivedTwice() const {
    std::uint64_t n = 0;
    for (const auto &[name, h] : hosts_)
        n += h.arrivedTwice + h.sealsTwice;
    return n;
}

std::uint64_t ReportTally::conflicting() const {
    std::uint64_t n = 0;
    for (const auto &[name, h] : hosts_)
        n += h.conflicting;
    return n;
}

bool ReportTally::wantedHostAmong(std::string_view host) {
    bool any = false;
    for (std::size_t i = 0; i < options_.hosts.size(); ++i) {
        if (host == options_.hosts[i]) {
            hostMatched_[i] = 1;
            any = true;
        }
    }
    return any;
}

HostReport *ReportTally::findOtherHost(std::string_view name) {
    if (const auto it = hosts_.find(name); it != hosts_.end())
        return lastHost_ = &it->second;
    return nullptr;
}

HostReport *ReportTally::hostOf(std::string_view name) {
    if (HostReport *found = findHost(name))
        return found;
    if (!takeKey())
        return nullptr;
    HostReport &made = hosts_[std::string(name)];
    made.name = name;
    return lastHost_ = &made;
}

StreamState *ReportTally::otherStreamOf(HostReport *host, std::string_view stream) {
    pairKey(&keyText_, host->name, stream);
    auto it = streamStates_.find(keyText_);
    if (it == streamStates_.end()) {
        if (!takeKey())
            return nullptr;
        it = streamStates_.emplace(keyText_, StreamState{}).first;
        it->second.host = host;
    }
    // A seal names its stream alone: it seals the events of the stream's
    // last host.
    const auto sealed = sealedStreams_.find(stream);
    if (sealed == sealedStreams_.end())
        sealedStreams_.emplace(std::string(stream), &it->second);
    else
        sealed->second = &it->second;
    lastStreamText_.assign(stream);
    lastStreamState_ = &it->second;
    windows_.touch(it->second);
    return lastStreamState_;
}

bool ReportTally::firstReading(HostReport *host, bool placed, std::string_view stream, std::uint64_t seq,
                               std::string_view line, StreamState **state) {
    *state = nullptr;
    if (!placed || line.empty())
        return true;  // an older record without its place: counted as it is
    StreamState *s = streamOf(host, stream);
    if (!s)
        return true;
    switch (windows_.check(*s, seq, lineFingerprint(line))) {
    case StreamWindows::Match::New:
        *state = s;
        return true;
    case StreamWindows::Match::Same:
        ++host->arrivedTwice;
        return false;
    case StreamWindows::Match::Different:
        ++host->conflicting;
        if (conflicts_.size() < kConflictsNamed)
            conflicts_.push_back(SeqConflict{host->name, std::string(stream), seq});
        return false;
    }
    return true;
}

void ReportTally::addSeal(const SealView &seal) {
    const auto it = sealedStreams_.find(seal.stream);
    if (it == sealedStreams_.end() || seal.records == 0)
        return;
    StreamState &s = *it->second;
    // A seal read again leaves the events since the first one as they are.
    const std::uint64_t twice = s.host->arrivedTwice;
    StreamState *placed = nullptr;
    if (!firstReading(s.host, true, seal.stream, seal.seq, seal.line, &placed)) {
        if (s.host->arrivedTwice != twice) {
            --s.host->arrivedTwice;
            ++s.host->sealsTwice;
        }
        return;
    }
    // It covers the seqs seal.seq - records to seal.seq - 1. The events
    // counted since the last seal are sealed when it covers them all; the
    // next seal covers later seqs, so any it leaves stay unsealed.
    if (s.pending && s.pendingLow >= seal.seq - seal.records && s.pendingHigh < seal.seq)
        s.host->sealed += s.pending;
    s.pending = 0;
    s.pendingLow = std::numeric_limits<std::uint64_t>::max();
    s.pendingHigh = 0;
}

}  // namespace vrex
