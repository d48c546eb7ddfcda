// The index of the records' identifiers that loading keeps to find a
// duplicate: open addressing over a table at most three quarters full, each
// slot with a tag of the hash so that most probes compare no identifier.
#include "vault_store_core/store_format.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "vault_record/container_record.h"
#include "vault_store_core/store_error.h"

namespace vault {

namespace {

using vrex::record::kContainerIdLength;
static_assert(kContainerIdLength == 64);

// The key of the sampled hash, drawn once per process: without it, ids could
// be chosen to collide on it without sharing any bytes. Without the kernel's
// randomness the fixed key still leaves the whole-id rebuild as the bound.
struct SampleKey {
    uint64_t words[2] = {0x2545f4914f6cdd1dull, 0xd6e8feb86659fd93ull};
    SampleKey() {
        uint64_t drawn[2];
        if (::getrandom(drawn, sizeof drawn, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof drawn))
            std::memcpy(words, drawn, sizeof words);
    }
};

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
    return spreadHashBits(((products[0] + products[1]) + (products[2] + products[3])) +
                              ((products[4] + products[5]) + (products[6] + products[7])),
                          0x9e3779b97f4a7c15ull);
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
    static const SampleKey key;
    std::memcpy(key_, key.words, sizeof key_);
    wholeId_ = false;
    probes_ = 0;
    return 0;
}

uint64_t RecordIdIndex::wholeIdHash(const _ContainerPolicy &rec) { return idHash(rec.container_id); }

void RecordIdIndex::rehashWholeIds(const _ContainerPolicy *base, int indexed) {
    wholeId_ = true;
    std::memset(slots_.get(), 0xff, (mask_ + 1) * sizeof(Slot));
    // The records indexed so far hold no id twice: each takes the first
    // empty slot from its own.
    for (int i = 0; i < indexed; ++i) {
        const uint64_t hash = wholeIdHash(base[i]);
        size_t at = static_cast<size_t>(hash) & mask_;
        while (slots_[at].index >= 0)
            at = (at + 1) & mask_;
        slots_[at] = Slot{static_cast<uint32_t>(hash >> 32), i};
    }
}

}  // namespace vault
