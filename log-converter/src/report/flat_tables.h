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
// one probe in the common case, without a division. Beside the slots, a
// byte per slot (0: empty, else 0x80 and seven bits of the hash) answers
// most lookups of an absent key, the common case of the pid table, from
// an array an eighth of the slots' size that stays in the cache. Nothing
// is removed; a table whose values can die is rebuilt with the living
// ones when it would grow, so that its size follows what lives in it.
template <class Key, class Value, class Hash>
class FlatIndex {
public:
    Value *find(const Key &key) {
        if (slots_.empty())
            return nullptr;
        const std::size_t mask = slots_.size() - 1, hash = Hash()(key);
        const unsigned char tag = tagOf(hash);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            if (tags_[i] == 0)
                return nullptr;
            if (tags_[i] == tag && slots_[i].key == key)
                return &slots_[i].value;
        }
    }
    // Asks the cache for the tag and slot where key's search starts.
    void prefetch(const Key &key) const {
        if (slots_.empty())
            return;
        const std::size_t i = Hash()(key) & (slots_.size() - 1);
        __builtin_prefetch(&tags_[i]);
        __builtin_prefetch(&slots_[i]);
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
            for (std::size_t i = 0; i < slots_.size(); ++i)
                live += tags_[i] != 0 && alive(slots_[i].value);
            std::size_t capacity = 16;
            while (capacity < (live + 1) * 4)
                capacity *= 2;
            std::vector<Slot> old(capacity);
            std::vector<unsigned char> oldTags(capacity);
            old.swap(slots_);
            oldTags.swap(tags_);
            size_ = 0;
            for (std::size_t i = 0; i < old.size(); ++i)
                if (oldTags[i] != 0 && alive(old[i].value))
                    place(old[i].key, old[i].value);
        }
        return place(key, value);
    }
    template <class Visit>
    void forEach(Visit visit) const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (tags_[i] != 0)
                visit(slots_[i].key, slots_[i].value);
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    // The value first: a 4-byte key after an 8-byte value packs into 16.
    struct Slot {
        Value value{};
        Key key{};
    };
    static unsigned char tagOf(std::size_t hash) {
        return static_cast<unsigned char>(0x80 | (hash >> (8 * sizeof(std::size_t) - 7)));
    }
    Value *place(const Key &key, const Value &value) {
        const std::size_t mask = slots_.size() - 1, hash = Hash()(key);
        std::size_t i = hash & mask;
        while (tags_[i] != 0)
            i = (i + 1) & mask;
        slots_[i] = {value, key};
        tags_[i] = tagOf(hash);
        ++size_;
        return &slots_[i].value;
    }

    std::vector<Slot> slots_;
    std::vector<unsigned char> tags_;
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
    // Asks the cache for the slot where the search for hash starts.
    void prefetch(std::size_t hash) const {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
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
