// Eight bytes of text tested at once: each test is non-zero when some byte
// of the word passes it (the classic borrow tricks, exact for "any").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vrex::words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The eight bytes at p, whatever their alignment.
inline std::uint64_t load(const char *p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
// Some byte has its high bit set (starts or continues a UTF-8 sequence).
inline std::uint64_t anyHigh(std::uint64_t w) { return w & kHighs; }
// Some byte is below n (n at most 0x80).
inline std::uint64_t anyBelow(std::uint64_t w, unsigned char n) { return (w - n * kOnes) & ~w & kHighs; }
// Some byte is c.
inline std::uint64_t anyEqual(std::uint64_t w, unsigned char c) { return anyBelow(w ^ (c * kOnes), 1); }

// True when the n bytes at a and b (n from 4 to 8) are the same: two words
// of four that overlap.
inline bool sameFewBytes(const char *a, const char *b, std::size_t n) {
    std::uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 4);
    std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4);
    std::memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// True when the N bytes at a and b are the same (N fixed: a key, a stamp,
// an id), compared in place a word at a time without a call: from 8 bytes
// in words of 8, the last overlapping the one before, the first alone first
// (a key probed where another stands differs there); from 4 in two words
// of 4 that overlap; below that byte by byte.
template <std::size_t N>
bool sameBytes(const char *a, const char *b) {
    if constexpr (N >= 8) {
        if (load(a) != load(b))
            return false;
        std::uint64_t diff = 0;
        for (std::size_t at = 8; at < N; at += 8) {
            const std::size_t from = at + 8 <= N ? at : N - 8;
            diff |= load(a + from) ^ load(b + from);
        }
        return diff == 0;
    } else if constexpr (N >= 4) {
        return sameFewBytes(a, b, N);
    } else {
        for (std::size_t i = 0; i < N; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
}

}  // namespace vrex::words
