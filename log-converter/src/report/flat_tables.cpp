/*
 * The string pool's out-of-line half: a process-wide seed for hashOf, and an open-addressed slot
 * array that maps each text's hash to its number in strings_. find walks the slots from hash &
 * mask to the next empty slot. add grows the array before it would pass half full and puts every
 * occupied slot back by its stored hash, so no text is hashed again. Because add keeps empty
 * slots, a find on a non-empty table always stops.
 */
#include "report/flat_tables.h"

#include "base/key_digest.h"

#include <algorithm>
#include <cstring>

namespace vrex {

// Set once at static initialisation from the first eight bytes of randomKey's key, so the slot a
// given text lands in differs from one process to the next.
const std::uint64_t StringPool::seed_ = [] {
    const KeyDigester::Key key = randomKey();
    std::uint64_t seed;
    std::memcpy(&seed, key.data(), sizeof seed);
    return seed;
}();

std::uint32_t StringPool::find(std::string_view text, std::size_t hash) const {
    if (slots_.empty())
        return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        if (slot.number == kNone)
            return kNone;
        if (slot.hash == hash && equalText(strings_[slot.number], text))
            return slot.number;
    }
}

void StringPool::place(std::size_t hash, std::uint32_t number) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].number != kNone)
        i = (i + 1) & mask;
    slots_[i] = {hash, number};
}

std::uint32_t StringPool::add(std::string_view text, std::size_t hash) {
    // At most half full: probes stay short.
    if ((strings_.size() + 1) * 2 > slots_.size()) {
        std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot &slot : old)
            if (slot.number != kNone)
                place(slot.hash, slot.number);
    }
    const auto number = static_cast<std::uint32_t>(strings_.size());
    strings_.emplace_back(text);
    place(hash, number);
    return number;
}

}  // namespace vrex
