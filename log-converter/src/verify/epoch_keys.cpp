/*
 * Derives epoch keys forward from epoch 1's key, one hash per step, wiping each key it replaces;
 * every jump spends budget, which sealRead refills by one.
 */
#include "verify/epoch_keys.h"

namespace vrex {

EpochKeys::EpochKeys(const std::optional<VerificationKey> &first, std::uint64_t jumpLimit)
    : jumpLimit_(jumpLimit), budget_(jumpLimit) {
    if (first)
        key_ = first->key;
}

EpochKeys::~EpochKeys() { wipeSecret(key_.data(), key_.size()); }

const SealKey *EpochKeys::keyFor(std::uint64_t e) {
    // Example: from epoch 1 with jumpLimit 3 and budget 3, keyFor(3) spends 2, hashes twice and
    // leaves a budget of 1.
    if (e < epoch_ || e - epoch_ > jumpLimit_ || e - epoch_ > budget_)
        return nullptr;
    budget_ -= e - epoch_;
    for (; epoch_ < e; ++epoch_) {
        SealKey next = nextSealKey(key_);
        wipeSecret(key_.data(), key_.size());
        key_ = next;
        wipeSecret(next.data(), next.size());
    }
    return &key_;
}

}  // namespace vrex
