// Whether an event repeats one already written: the duplicate cache (keyed
// digests of the events' identities, behind a front of recent keys kept
// whole), the count of repeats, and the cache's state for a restart.
#pragma once

#include "base/key_digest.h"
#include "identity/digest_set.h"
#include "record/parsed_record.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vrex {

class RecentKeys;

// The duplicate cache holds up to this many distinct keys and is emptied
// whole on the next one.
inline constexpr std::size_t kDuplicateCacheLimit = 1000;

// What a later process needs to decide repeats exactly as this one would:
// the digests held and the key they were taken under.
struct DuplicateCacheState {
    KeyDigester::Key key{};
    std::vector<KeyDigest> digests;
    bool operator==(const DuplicateCacheState &) const = default;
};

class RepeatFilter {
public:
    // A new event, a repeat (counted), or a new event whose key passed the
    // cache's limit: the cache was emptied and holds nothing.
    enum class Verdict { New, Repeat, NewCacheEmptied };

    RepeatFilter();
    ~RepeatFilter();
    RepeatFilter(const RepeatFilter &) = delete;
    RepeatFilter &operator=(const RepeatFilter &) = delete;

    // Looks a valid result's identity up in the cache, adding it when new.
    Verdict check(const ParsedRecord &result);
    // Events found to be repeats since the process started.
    std::uint64_t repeats() const { return repeats_; }

    DuplicateCacheState state() const;
    // The state less the key of result (taken in as new, not written).
    DuplicateCacheState stateWithout(const ParsedRecord &result) const;
    // False (cache untouched) for a state the cache could not have been in.
    bool restore(const DuplicateCacheState &state);
    // Empties the cache under a new random key.
    void startAfresh();

    // The readable key of a record, "<container id>|<path>|<local time>",
    // for the diagnostic log; the cache does not digest it.
    static void readableKey(const ParsedRecord &result, std::string &key);

private:
    // What the cache digests: the event's identity, as the replay after a
    // crash compares it (the second, the container id's length, the kind,
    // the status, the id and the path: unambiguous whatever the id and the
    // path hold).
    static void digestKey(const ParsedRecord &result, std::string &key);
    bool sameAsLastKey(const ParsedRecord &result) const;
    // Forgets the last keys and the recent keys: done whenever the cache is
    // emptied or replaced.
    void forgetLastKeys();

    KeyDigester digester_;
    DigestSet seen_;
    std::uint64_t repeats_ = 0;

    // The last digest key looked up of each event kind and status, while
    // the cache holds it: a run of repeats of one event is told without a
    // digest, also when the records of another kind or status on the same
    // path come in between.
    static constexpr int kLastKeys = 6;
    std::string lastKey_[kLastKeys];
    bool lastKeyCached_[kLastKeys] = {};
    // Keys the cache holds, kept whole: a repeat found among them needs no
    // digest.
    std::unique_ptr<RecentKeys> recent_;
    // Reused from lookup to lookup.
    std::string key_;
};

}  // namespace vrex
