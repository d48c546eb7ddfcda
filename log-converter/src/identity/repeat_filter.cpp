// The repeat decision: the last key of each kind and status, then the recent
// keys kept whole, then the keyed digests; the cache is emptied whole when it
// passes its limit.
#include "identity/repeat_filter.h"

#include "identity/recent_keys.h"

#include <algorithm>
#include <string_view>

namespace vrex {

namespace {

// The fixed-length head of a digest key: the second, the container id's
// length, the event's kind and its status.
constexpr std::size_t kDigestHead = 14;

void digestHead(const ParsedRecord &result, char (&head)[kDigestHead]) {
    const auto second = static_cast<std::uint64_t>(result.second);
    const auto idLength = static_cast<std::uint32_t>(result.containerId.size());
    for (int i = 0; i < 8; ++i)
        head[i] = static_cast<char>(second >> (8 * i));
    for (int i = 0; i < 4; ++i)
        head[8 + i] = static_cast<char>(idLength >> (8 * i));
    head[12] = static_cast<char>(result.eventType);
    head[13] = static_cast<char>(result.statusType);
}

// The slot of a result's kind and status among the last keys; -1 for one
// that cannot be named (looked up by its digest only).
int lastKeySlot(const ParsedRecord &result) {
    const bool named =
        result.eventType >= 1 && result.eventType <= 3 && result.statusType >= 1 && result.statusType <= 2;
    return named ? (result.eventType - 1) * 2 + result.statusType - 1 : -1;
}

}  // namespace

RepeatFilter::RepeatFilter() : seen_(kDuplicateCacheLimit), recent_(std::make_unique<RecentKeys>()) {}

RepeatFilter::~RepeatFilter() = default;

void RepeatFilter::readableKey(const ParsedRecord &result, std::string &key) {
    std::string_view stamp = std::string_view(result.timestamp).substr(0, 16);
    key.clear();
    key.reserve(result.containerId.size() + result.path.size() + stamp.size() + 2);
    key.append(result.containerId).append("|").append(result.path).append("|").append(stamp);
}

void RepeatFilter::digestKey(const ParsedRecord &result, std::string &key) {
    char head[kDigestHead];
    digestHead(result, head);
    key.clear();
    key.reserve(sizeof head + result.containerId.size() + result.path.size());
    key.append(head, sizeof head).append(result.containerId).append(result.path);
}

bool RepeatFilter::sameAsLastKey(const ParsedRecord &result) const {
    // Equal to the digest key built whole, compared piece by piece.
    const int slot = lastKeySlot(result);
    if (slot < 0 || !lastKeyCached_[slot])
        return false;
    std::string_view last = lastKey_[slot];
    const std::string_view id = result.containerId, path = result.path;
    if (last.size() != kDigestHead + id.size() + path.size())
        return false;
    char head[kDigestHead];
    digestHead(result, head);
    return last.substr(0, kDigestHead) == std::string_view(head, kDigestHead) &&
           last.substr(kDigestHead, id.size()) == id && last.substr(kDigestHead + id.size()) == path;
}

void RepeatFilter::forgetLastKeys() {
    for (bool &cached : lastKeyCached_)
        cached = false;
    recent_->clear();
}

RepeatFilter::Verdict RepeatFilter::check(const ParsedRecord &result) {
    if (sameAsLastKey(result)) {
        ++repeats_;
        return Verdict::Repeat;
    }
    digestKey(result, key_);
    const std::uint64_t hash = RecentKeys::hashOf(key_);
    bool repeat = recent_->contains(key_, hash);
    if (!repeat) {
        const KeyDigest digest = digester_.digest(key_);
        repeat = seen_.contains(digest);
        if (!repeat) {
            seen_.insert(digest);
            if (seen_.size() > kDuplicateCacheLimit) {
                seen_.clear();
                forgetLastKeys();
                return Verdict::NewCacheEmptied;
            }
        }
        recent_->remember(key_, hash);
    }
    if (const int slot = lastKeySlot(result); slot >= 0) {
        key_.swap(lastKey_[slot]);
        lastKeyCached_[slot] = true;
    }
    if (!repeat)
        return Verdict::New;
    ++repeats_;
    return Verdict::Repeat;
}

DuplicateCacheState RepeatFilter::state() const { return {digester_.key(), seen_.digests()}; }

DuplicateCacheState RepeatFilter::stateWithout(const ParsedRecord &result) const {
    DuplicateCacheState state = this->state();
    std::string key;
    digestKey(result, key);
    const KeyDigest digest = digester_.digest(key);
    // As the table stores it: an all-zero digest reads back as {1, 0}.
    const KeyDigest stored = digest == KeyDigest{} ? KeyDigest{1, 0} : digest;
    std::erase(state.digests, stored);
    return state;
}

bool RepeatFilter::restore(const DuplicateCacheState &state) {
    DigestSet restored(kDuplicateCacheLimit);
    for (const KeyDigest &digest : state.digests) {
        if (restored.size() == kDuplicateCacheLimit || restored.contains(digest))
            return false;
        restored.insert(digest);
    }
    seen_ = std::move(restored);
    digester_ = KeyDigester(state.key);
    forgetLastKeys();
    return true;
}

void RepeatFilter::startAfresh() {
    seen_.clear();
    digester_ = KeyDigester();
    forgetLastKeys();
}

}  // namespace vrex
