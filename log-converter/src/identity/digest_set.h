// The table behind the converter's duplicate cache: digests of keys, in
// memory allocated once.
#pragma once

#include "base/key_digest.h"

#include <cstddef>
#include <vector>

namespace vrex {

// A set of digests in a table allocated once, with room for limit + 1 of
// them (its owner empties it when it passes limit); an insert beyond that
// empties it first.
class DigestSet {
public:
    explicit DigestSet(std::size_t limit);

    bool contains(const KeyDigest &digest) const;
    // Adds the digest (not already present).
    void insert(const KeyDigest &digest);
    void clear();
    std::size_t size() const { return size_; }
    // Bytes the table takes, whatever it holds.
    std::size_t tableBytes() const { return slots_.size() * sizeof(KeyDigest); }
    // The digests held, in table order (a zero digest reads as {1, 0}, as
    // it is stored; inserting it again finds the same slot).
    std::vector<KeyDigest> digests() const;

private:
    std::size_t slotOf(const KeyDigest &digest) const;

    // An all-zero slot is free; a digest that is all zero is stored as 1.
    std::vector<KeyDigest> slots_;
    std::size_t limit_ = 0;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vrex
