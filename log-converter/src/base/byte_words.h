// Eight bytes of text tested at once: each test is non-zero when some byte
// of the word passes it (the classic borrow tricks, exact for "any").
#pragma once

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

}  // namespace vrex::words
