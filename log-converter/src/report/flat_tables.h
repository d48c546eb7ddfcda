// The tally's tables: a string pool that numbers each text once, and maps
// of small keys (numbers, or structs of them) by open addressing, so that a
// line's lookups stay in a few cache lines and allocate nothing once warm.
#pragma once

#include "base/byte_words.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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
// True when a and b hold the same bytes; up to 16 bytes (a host's name,
// most pool strings) and a stream's 32 compared in place a word at a time
// (the last word overlapping the one before), without a call: the tally
// compares a host, a stream and pool strings for nearly every line.
inline bool equalText(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size())
        return false;
    const char *x = a.data(), *y = b.data();
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i)  // an empty view may point at nothing
            if (x[i] != y[i])
                return false;
        return true;
    }
    if (n < 8)
        return words::sameFewBytes(x, y, n);
    const auto word = words::load;
    if (n <= 16)
        return ((word(x) ^ word(y)) | (word(x + n - 8) ^ word(y + n - 8))) == 0;
    if (n == 32)  // a stream's id
        return ((word(x) ^ word(y)) | (word(x + 8) ^ word(y + 8)) | (word(x + 16) ^ word(y + 16)) |
                (word(x + 24) ^ word(y + 24))) == 0;
    return std::memcmp(x, y, n) == 0;  // longer: the library's wide compare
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
    // A text's hash: a word at a time, inline, under a seed drawn when the
    // process starts (the texts are the records', which a process in a
    // container chooses: with a seed it cannot know, it cannot tell
    // beforehand which slot a text takes). Not a keyed digest: the tables
    // stay bounded by the key limit whatever the texts.
    static std::size_t hashOf(std::string_view text) {
        const std::size_t n = text.size();
        const char *p = text.data();
        std::uint64_t h = seed() ^ (n * 0x9e3779b97f4a7c15ull);
        if (n >= 8) {
            for (std::size_t at = 0; at + 8 < n; at += 8) {
                h = (h ^ load<std::uint64_t>(p + at)) * 0xff51afd7ed558ccdull;
                h ^= h >> 29;
            }
            h ^= load<std::uint64_t>(p + n - 8);  // the last word, overlapping
        } else if (n >= 4) {
            h ^= load<std::uint32_t>(p) | static_cast<std::uint64_t>(load<std::uint32_t>(p + n - 4)) << 32;
        } else if (n > 0) {
            h ^= static_cast<unsigned char>(p[0]) |
                 static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
                 static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
        }
        return mixBits(h * 0xc4ceb9fe1a85ec53ull);
    }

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
    template <class Word>
    static Word load(const char *p) {
        Word w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    static std::uint64_t seed() { return seed_; }
    static const std::uint64_t seed_;

    struct Slot {
        std::size_t hash = 0;
        std::uint32_t number = kNone;
    };
    void place(std::size_t hash, std::uint32_t number);

    std::vector<Slot> slots_;
    std::vector<std::string> strings_;
};

}  // namespace vrex
