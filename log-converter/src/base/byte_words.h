// Eight bytes of text tested at once: each test is non-zero when some byte
// of the word passes it (the classic borrow tricks, exact for "any").
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where c first occurs in text (npos when it does not), sixteen bytes at a
// time in place: for the short values of a line, where a call to memchr
// costs more than the search.
inline std::size_t findByte(std::string_view text, char c) {
    const char *p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(c);
    for (; i + 16 <= n; i += 16)
        if (const int found =
                _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), wanted)))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
#endif
    for (; i < n; ++i)
        if (p[i] == c)
            return i;
    return std::string_view::npos;
}

}  // namespace vrex::words
