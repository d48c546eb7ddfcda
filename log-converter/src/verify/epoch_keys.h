// The keys of a stream's epochs as the verifier needs them: derived forward
// from the verification key, one hash per epoch, never back, and within a
// budget, so that seals whose epochs jump again and again cannot make the
// run hash without end while every log the daemon writes is checked.
#pragma once

#include "seal/seal_mac.h"

#include <cstdint>
#include <optional>

namespace vrex {

class EpochKeys {
public:
    // first: the key of epoch 1 (none: only the budget is kept). jumpLimit:
    // the most epochs one derivation may go ahead, and the first budget.
    EpochKeys(const std::optional<VerificationKey> &first, std::uint64_t jumpLimit);
    ~EpochKeys();
    EpochKeys(const EpochKeys &) = delete;
    EpochKeys &operator=(const EpochKeys &) = delete;

    // The key of epoch e; nullptr when e lies behind the last one derived or
    // too far ahead.
    const SealKey *keyFor(std::uint64_t e);
    // A seal was read: one more derivation is allowed.
    void sealRead() { ++budget_; }

private:
    SealKey key_{};
    std::uint64_t epoch_ = 1;
    std::uint64_t jumpLimit_;
    std::uint64_t budget_;
};

}  // namespace vrex
