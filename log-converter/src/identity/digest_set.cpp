/*
 * Open addressing with linear probing over a power-of-two table sized once; an all-zero slot is
 * free, so a zero digest is stored as {1, 0}, and the set is emptied only as a whole.
 */
#include "identity/digest_set.h"

#include <algorithm>

namespace vrex {

DigestSet::DigestSet(std::size_t limit) : limit_(limit) {
    // At most half full, so that probes stay short.
    std::size_t slots = 16;
    // Limit 100 needs 202 slots, so 256 with mask 255; limit 0 still gets 16.
    while (slots < 2 * (limit + 1))
        slots *= 2;
    slots_.assign(slots, KeyDigest{});
    mask_ = slots - 1;
}

std::size_t DigestSet::slotOf(const KeyDigest &digest) const {
    // The digest is already uniform: its own bits choose the slot.
    KeyDigest stored = digest == KeyDigest{} ? KeyDigest{1, 0} : digest;
    // The probe ends because insert clears past limit + 1 digests, leaving at least half the slots
    // free.
    for (std::size_t i = static_cast<std::size_t>(stored.low) & mask_;; i = (i + 1) & mask_)
        if (slots_[i] == stored || slots_[i] == KeyDigest{})
            return i;
}

bool DigestSet::contains(const KeyDigest &digest) const { return !(slots_[slotOf(digest)] == KeyDigest{}); }

void DigestSet::insert(const KeyDigest &digest) {
    if (size_ > limit_)
        clear();
    std::size_t i = slotOf(digest);
    if (slots_[i] == KeyDigest{}) {
        slots_[i] = digest == KeyDigest{} ? KeyDigest{1, 0} : digest;
        ++size_;
    }
}

std::vector<KeyDigest> DigestSet::digests() const {
    std::vector<KeyDigest> held;
    held.reserve(size_);
    for (const KeyDigest &slot : slots_)
        if (!(slot == KeyDigest{}))
            held.push_back(slot);
    return held;
}

void DigestSet::clear() {
    std::fill(slots_.begin(), slots_.end(), KeyDigest{});
    size_ = 0;
}

}  // namespace vrex
