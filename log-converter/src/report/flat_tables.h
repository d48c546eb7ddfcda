// The tally's tables: a string pool that numbers each text once, and maps
// of small keys (numbers, or structs of them) by open addressing, so that a
// line's lookups stay in a few cache lines and allocate nothing once warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

// A number's hash: its bits spread over the word.
inline std::size_t mixBits(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}
struct NumberHash {
    std::size_t operator()(std::uint32_t n) const noexcept { return mixBits(n); }
};

// Key to value over a power-of-two table at most half full: a lookup is
// one probe in the common case, without a division. Nothing is removed;
// a table whose values can die is rebuilt with the living ones when it
// would grow, so that its size follows what lives in it.
template <class Key, class Value, class Hash>
class FlatIndex {
public:
    Value *find(const Key &key) {
        if (slots_.empty())
            return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = Hash()(key) & mask;; i = (i + 1) & mask) {
            Slot &slot = slots_[i];
            if (!slot.used)
                return nullptr;
            if (slot.key == key)
                return &slot.value;
        }
    }
    // Asks the cache for the slot where key's search starts.
    void prefetch(const Key &key) const {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[Hash()(key) & (slots_.size() - 1)]);
    }
    // Adds key, which must not be in the index; its value's place, valid
    // until the next insert.
    Value *insert(const Key &key, const Value &value) {
        return insert(key, value, [](const Value &) { return true; });
    }
    // The same, keeping only the values alive says live when the table is
    // rebuilt.
    template <class Alive>
    Value *insert(const Key &key, const Value &value, Alive alive) {
        if ((size_ + 1) * 2 > slots_.size()) {
            std::size_t live = 0;
            for (const Slot &slot : slots_)
                live += slot.used && alive(slot.value);
            std::size_t capacity = 16;
            while (capacity < (live + 1) * 4)
                capacity *= 2;
            std::vector<Slot> old(capacity);
            old.swap(slots_);
            size_ = 0;
            for (const Slot &slot : old)
                if (slot.used && alive(slot.value))
                    place(slot.key, slot.value);
        }
        return place(key, value);
    }
    template <class Visit>
    void forEach(Visit visit) const {
        for (const Slot &slot : slots_)
            if (slot.used)
                visit(slot.key, slot.value);
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    // The value first: a 4-byte key after an 8-byte value packs into 16.
    struct Slot {
        Value value{};
        Key key{};
        bool used = false;
    };
    Value *place(const Key &key, const Value &value) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = Hash()(key) & mask;
        while (slots_[i].used)
            i = (i + 1) & mask;
        slots_[i] = {value, key, true};
        ++size_;
        return &slots_[i].value;
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// The strings the tally holds, each once, numbered in the order added: the
// tables key on the numbers, so that a line's path is hashed and compared
// once however many tables count it.
class StringPool {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static std::size_t hashOf(std::string_view text) { return std::hash<std::string_view>()(text); }

    // text's number (whose hash is hash), kNone when it has none.
    std::uint32_t find(std::string_view text, std::size_t hash) const;
    std::uint32_t add(std::string_view text, std::size_t hash);
    const std::string &at(std::uint32_t n) const { return strings_[n]; }

private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t number = kNone;
    };
    void place(std::size_t hash, std::uint32_t number);

    std::vector<Slot> slots_;
    std::vector<std::string> strings_;
};

}  // namespace vrex
