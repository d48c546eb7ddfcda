#include "record/text_search.h"

namespace vrex::text {

void quoteIndexPlain(const char *s, size_t len, uint64_t *quotes, uint64_t *oddBefore) {
    uint64_t odd = 0;
    for (size_t block = 0; block <= len / 64; ++block) {
        uint64_t bits = 0;
        for (size_t i = block * 64; i < len && i < block * 64 + 64; ++i)
            if (s[i] == '"')
                bits |= uint64_t{1} << (i % 64);
        quotes[block] = bits;
        oddBefore[block] = odd;
        odd ^= static_cast<uint64_t>(__builtin_parityll(bits));
    }
}

}  // namespace vrex::text

#if defined(__x86_64__)
#include <immintrin.h>

namespace vrex::text {

namespace {

// a[0, n) == b[0, n), inline for the short needles searched for (field
// keys), without a call per candidate.
// The first and the last `sizeof(Word)` bytes of a[0, n) and b[0, n)
// compared word by word (they overlap when n < 2 * sizeof(Word)).
template <typename Word>
inline bool sameEnds(const char *a, const char *b, size_t n) {
    Word a0, b0, a1, b1;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return a0 == b0 && a1 == b1;
}

inline bool sameBytes(const char *a, const char *b, size_t n) {
    if (n > 16)
        return std::memcmp(a, b, n) == 0;
    if (n >= 8)
        return sameEnds<uint64_t>(a, b, n);
    if (n >= 4)
        return sameEnds<uint32_t>(a, b, n);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// The first position of mask (bit k: the position base + k of s, whose
// first and last bytes are the needle's) where the whole needle is; npos
// when none is.
inline size_t firstMatch(unsigned mask, const char *s, size_t base, std::string_view needle) {
    for (; mask != 0; mask &= mask - 1) {
        const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
        if (sameBytes(s + base + bit + 1, needle.data() + 1, needle.size() - 2))
            return base + bit;
    }
    return npos;
}

// The needle from position i on, one position at a time.
inline size_t findFrom(const char *s, size_t len, size_t i, std::string_view needle) {
    for (; i + needle.size() <= len; ++i)
        if (s[i] == needle[0] && std::memcmp(s + i, needle.data(), needle.size()) == 0)
            return i;
    return npos;
}

// The 32 positions from at whose byte is first's and whose byte n - 1 on
// is last's, as a mask.
__attribute__((target("avx2"))) inline unsigned wideCandidates(const char *at, size_t n, __m256i first, __m256i last) {
    const __m256i blockFirst = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    const __m256i blockLast = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + n - 1));
    return static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(blockFirst, first), _mm256_cmpeq_epi8(blockLast, last))));
}

// The quotes of one 64-byte block, and the parity of those before it.
inline void storeBlock(uint64_t bits, size_t block, uint64_t *quotes, uint64_t *oddBefore, uint64_t &parity) {
    quotes[block] = bits;
    oddBefore[block] = parity;
    parity ^= static_cast<uint64_t>(__builtin_parityll(bits));
}

}  // namespace

// Substring search. On x86-64, 16 or 32 positions at a time are tested for
// the needle's first and last byte, and only those that match both are
// compared in full: on audit lines this is several times faster than memmem.
__attribute__((target("avx2"))) size_t findWide(const char *s, size_t len, std::string_view needle) {
    const size_t n = needle.size();
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i last = _mm256_set1_epi8(needle[n - 1]);
    size_t i = 0;
    for (; i + n - 1 + 32 <= len; i += 32)
        if (const size_t at = firstMatch(wideCandidates(s + i, n, first, last), s, i, needle); at != npos)
            return at;
    // The positions left, in one block that ends at the end of s and
    // overlaps the last one tested (those already tested masked off).
    if (i > 0 && i + n <= len) {
        const size_t j = len - (n - 1) - 32;
        return firstMatch(wideCandidates(s + j, n, first, last) & (~0u << (i - j)), s, j, needle);
    }
    return findFrom(s, len, i, needle);
}

size_t findNarrow(const char *s, size_t len, std::string_view needle) {
    const size_t n = needle.size();
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[n - 1]);
    size_t i = 0;
    for (; i + n - 1 + 16 <= len; i += 16) {
        __m128i blockFirst = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        __m128i blockLast = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + n - 1));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(blockFirst, first), _mm_cmpeq_epi8(blockLast, last))));
        if (const size_t at = firstMatch(mask, s, i, needle); at != npos)
            return at;
    }
    return findFrom(s, len, i, needle);
}

// Set while static objects are constructed, which may be before the CPU
// model has been read on its own: read it first.
const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Index of the first blank, tab, comma or colon, 32 bytes at a time.
__attribute__((target("avx2"))) size_t bareEndWide(const char *s, size_t len) {
    const __m256i blank = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t');
    const __m256i comma = _mm256_set1_epi8(','), colon = _mm256_set1_epi8(':');
    size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, blank), _mm256_cmpeq_epi8(b, tab)),
                                      _mm256_or_si256(_mm256_cmpeq_epi8(b, comma), _mm256_cmpeq_epi8(b, colon)));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        if (mask != 0)
            return i + static_cast<unsigned>(__builtin_ctz(mask));
    }
    return i;
}

__attribute__((target("avx2,popcnt"))) size_t quoteIndexWide(const char *s, size_t len, uint64_t *quotes,
                                                             uint64_t *oddBefore, uint64_t *odd) {
    const __m256i quote = _mm256_set1_epi8('"');
    uint64_t parity = 0;
    size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 32));
        uint64_t lowBits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, quote)));
        uint64_t highBits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, quote)));
        storeBlock(lowBits | highBits << 32, i / 64, quotes, oddBefore, parity);
    }
    *odd = parity;
    return i;
}

size_t quoteIndexNarrow(const char *s, size_t len, uint64_t *quotes, uint64_t *oddBefore, uint64_t *odd) {
    const __m128i quote = _mm_set1_epi8('"');
    uint64_t parity = 0;
    size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        uint64_t bits = 0;
        for (int part = 0; part < 4; ++part) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16 * part));
            uint64_t mask = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)));
            bits |= mask << (16 * part);
        }
        storeBlock(bits, i / 64, quotes, oddBefore, parity);
    }
    *odd = parity;
    return i;
}

}  // namespace vrex::text

#endif
