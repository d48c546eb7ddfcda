#include "identity/recent_keys.h"

#include <algorithm>
#include <cstring>

namespace vrex {

RecentKeys::RecentKeys() : slots_(kSlots) {}

std::uint64_t RecentKeys::hashOf(std::string_view key) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
    }
    std::uint64_t last = 0;
    std::memcpy(&last, key.data() + i, key.size() - i);
    h = (h ^ last) * 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 32);
}

bool RecentKeys::holds(const Slot &slot, std::string_view key) const {
    return slot.generation == generation_ && slot.length == key.size() &&
           std::memcmp(slot.bytes, key.data(), key.size()) == 0;
}

bool RecentKeys::contains(std::string_view key, std::uint64_t hash) const {
    return key.size() <= kMaxKey && (holds(slots_[first(hash)], key) || holds(slots_[second(hash)], key));
}

void RecentKeys::remember(std::string_view key, std::uint64_t hash) {
    if (key.size() > kMaxKey)
        return;
    // The second place when the first is taken and the second is free.
    Slot *slot = &slots_[first(hash)];
    if (slot->generation == generation_ && slots_[second(hash)].generation != generation_)
        slot = &slots_[second(hash)];
    slot->generation = generation_;
    slot->length = static_cast<std::uint32_t>(key.size());
    std::memcpy(slot->bytes, key.data(), key.size());
}

void RecentKeys::clear() {
    // Generation 0 is never current: a wrapped counter starts the table over.
    if (++generation_ == 0) {
        for (Slot &slot : slots_)
            slot.generation = 0;
        generation_ = 1;
    }
}

}  // namespace vrex
