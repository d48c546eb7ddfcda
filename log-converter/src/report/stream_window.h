// The report's view of each run that wrote records (a host's stream): the
// last seqs read, so that a record delivered twice by a shipper is counted
// once, and the events not yet covered by a seal. Memory is bounded: a
// window of the last kSeqWindow seqs per stream, and windows for at most
// kWindowsHeld streams at a time (a stream whose window was taken for
// another forgets it, and its records are counted as new, as the
// verifier counts those past its window).
#pragma once

#include "report/flat_tables.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

// As many seqs as the verifier remembers per stream.
inline constexpr std::size_t kSeqWindow = 4096;
inline constexpr std::size_t kWindowsHeld = 64;

struct HostReport;

// A cheap fingerprint of a record's line: its length and eight bytes at
// seven places spread over it. Two records under one seq of one stream
// differ somewhere a writer puts different values (time, serial, path,
// pid): a different record that kept every one of those bytes would be
// taken for the same one (the verifier, with its keyed digest of every
// byte, tells them apart).
inline std::uint64_t lineFingerprint(std::string_view line) {
    const std::size_t n = line.size();
    std::uint64_t h = n * 0x9e3779b97f4a7c15ull;
    if (n < 8) {
        std::uint64_t word = 0;
        if (n)
            std::memcpy(&word, line.data(), n);
        return mixBits(h ^ word);
    }
    // Each word turned by its own count before it is added in, so that the
    // same bytes at two places do not cancel out; one mixing at the end
    // (the fingerprint is compared, never used as a place).
    const std::size_t at[7] = {n / 8, n / 4, 3 * n / 8, n / 2, 5 * n / 8, 3 * n / 4, n - 8};
    unsigned turn = 0;
    for (std::size_t a : at) {
        std::uint64_t word;
        std::memcpy(&word, line.data() + std::min(a, n - 8), 8);
        h ^= std::rotl(word, static_cast<int>(turn));
        turn += 9;
    }
    return mixBits(h);
}

struct StreamState {
    HostReport *host = nullptr;
    bool any = false;        // a seq read
    std::uint64_t high = 0;  // the highest seq read
    // Events counted since the stream's last seal, and their seqs' range.
    std::uint64_t pending = 0, pendingLow = std::numeric_limits<std::uint64_t>::max(), pendingHigh = 0;
    std::uint32_t window = UINT32_MAX;  // its window's index, when it holds one
    std::uint64_t used = 0;             // when it last took a record
};

// Two texts as one key that no other pair makes: the first's length ahead
// (a host's name may hold any byte).
inline void pairKey(std::string *key, std::string_view first, std::string_view second) {
    key->assign(std::to_string(first.size())).append(":").append(first).append(second);
}

class StreamWindows {
public:
    enum class Match { New, Same, Different };

    // New: no record of seq among the stream's last kSeqWindow seqs (now
    // remembered). Same: a record with the same fingerprint was. Different:
    // another record was.
    Match check(StreamState &s, std::uint64_t seq, std::uint64_t fingerprint) {
        if (s.window == UINT32_MAX)
            take(s);
        Slot *ring = windows_[s.window].get();
        if (!s.any || seq > s.high) {
            s.any = true;
            s.high = seq;
            ring[seq % kSeqWindow] = Slot{seq, fingerprint};
            return Match::New;
        }
        if (s.high - seq >= kSeqWindow)
            return Match::New;
        Slot &slot = ring[seq % kSeqWindow];
        if (slot.seq != seq || !slot.held) {
            slot = Slot{seq, fingerprint};
            return Match::New;
        }
        return slot.fingerprint == fingerprint ? Match::Same : Match::Different;
    }
    // The stream is taking records now (its window is kept over others').
    void touch(StreamState &s) { s.used = ++clock_; }

private:
    struct Slot {
        std::uint64_t seq = 0, fingerprint = 0;
        bool held = true;
    };
    // A window for s: a new one, or the one least lately used.
    void take(StreamState &s) {
        if (windows_.size() < kWindowsHeld) {
            windows_.push_back(std::make_unique<Slot[]>(kSeqWindow));
            for (std::size_t i = 0; i < kSeqWindow; ++i)
                windows_.back()[i].held = false;
            owners_.push_back(&s);
            s.window = static_cast<std::uint32_t>(windows_.size() - 1);
            return;
        }
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < owners_.size(); ++i)
            if (owners_[i]->used < owners_[oldest]->used)
                oldest = i;
        // The stream that had it forgets its seqs: what it reads of them
        // again is counted as new.
        owners_[oldest]->window = UINT32_MAX;
        owners_[oldest]->any = false;
        for (std::size_t i = 0; i < kSeqWindow; ++i)
            windows_[oldest][i].held = false;
        owners_[oldest] = &s;
        s.window = static_cast<std::uint32_t>(oldest);
    }

    std::vector<std::unique_ptr<Slot[]>> windows_;
    std::vector<StreamState *> owners_;
    std::uint64_t clock_ = 0;
};

}  // namespace vrex
