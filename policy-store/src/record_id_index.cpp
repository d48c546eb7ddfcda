// The index of the records' identifiers that loading keeps to find a
// duplicate: open addressing over a table at most three quarters full, each
// slot with a tag of the hash so that most probes compare no identifier.
#include "vault_store_core/store_format.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "vault_record/container_record.h"
#include "vault_store_core/store_error.h"

namespace vault {

namespace {

uint64_t idHash(const char *id) {
    // Each word times its own odd constant, which loses nothing of it; the
    // products are independent of each other, so the processor works on all
    // eight at once. The last steps spread every bit over the low ones that
    // pick the slot.
    static constexpr uint64_t kFactors[8] = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull,
                                             0xff51afd7ed558ccdull, 0xc4ceb9fe1a85ec53ull, 0x2545f4914f6cdd1dull,
                                             0xd6e8feb86659fd93ull, 0xa0761d6478bd642full};
    uint64_t products[8];
    for (size_t i = 0; i < 8; ++i) {
        uint64_t word;
        std::memcpy(&word, id + 8 * i, sizeof word);
        products[i] = word * kFactors[i];
    }
    uint64_t h = ((products[0] + products[1]) + (products[2] + products[3])) +
                 ((products[4] + products[5]) + (products[6] + products[7]));
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return h;
}

}  // namespace

int RecordIdIndex::reserve(size_t count) {
    // At most three quarters full: the tags keep the longer probes cheap,
    // and a smaller table stays in the cache.
    size_t size = 16;
    while (size < count + count / 3)
        size *= 2;
    slots_.reset(new (std::nothrow) Slot[size]);
    if (!slots_) {
        reportSystemError("malloc", ENOMEM);
        return -1;
    }
    // Every byte 0xff: every index -1, every slot empty.
    std::memset(slots_.get(), 0xff, size * sizeof(Slot));
    mask_ = size - 1;
    return 0;
}

uint64_t RecordIdIndex::hashOf(const _ContainerPolicy &rec) { return idHash(rec.container_id); }

void RecordIdIndex::prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[static_cast<size_t>(hash) & mask_]); }

int RecordIdIndex::findOrAdd(const _ContainerPolicy *base, const _ContainerPolicy &rec, int index) {
    return findOrAdd(base, rec, index, hashOf(rec));
}

int RecordIdIndex::findOrAdd(const _ContainerPolicy *base, const _ContainerPolicy &rec, int index, uint64_t hash) {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t at = static_cast<size_t>(hash) & mask_;; at = (at + 1) & mask_) {
        Slot &slot = slots_[at];
        if (slot.index < 0) {
            slot = Slot{tag, index};
            return -1;
        }
        if (slot.tag == tag && std::memcmp(base[slot.index].container_id, rec.container_id, kContainerIdLength) == 0)
            return slot.index;
    }
}

}  // namespace vault
