/*
 * Finds the key and counts newlines for KeyedLineSplitter. On x86-64 an AVX2 path is chosen at run
 * time when text::kHaveAvx2 is set, and a plain byte loop is used otherwise. findKey gives the
 * first match, which the splitter widens to its line; countNewlines counts the lines it skips
 * between matches.
 */
#include "keyed_lines.h"

#include "text_search.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vrex::keyed {

namespace {

std::uint64_t countPlain(const char *s, std::size_t len) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < len; ++i)
        n += s[i] == '\n';
    return n;
}

std::size_t findPlain(const char *s, std::size_t len, std::string_view needle) {
    const std::size_t n = needle.size();
    for (std::size_t i = 0; i + n <= len; ++i)
        if (s[i] == needle[0] && std::memcmp(s + i, needle.data(), n) == 0)
            return i;
    return npos;
}

#if defined(__x86_64__)
// 32 bytes at a time: the equal bytes subtract one from a byte counter,
// summed into 64-bit lanes before any counter can wrap.
__attribute__((target("avx2"))) std::uint64_t countWide(const char *s, std::size_t len) {
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;
    std::size_t i = 0;
    while (i + 32 <= len) {
        __m256i counters = zero;
        // Each byte counter gains one per matching block, so at most 255 blocks run before
        // summing, since an 8-bit lane would wrap at 256. stop also ends at the last whole block.
        const std::size_t stop = std::min(len - len % 32, i + 255 * 32);
        for (; i < stop; i += 32) {
            __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(block, newline));
        }
        // Summing absolute differences against zero adds each group of eight byte counters into
        // one 64-bit lane; eight counters of 3, for example, give 24.
        total = _mm256_add_epi64(total, _mm256_sad_epu8(counters, zero));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + countPlain(s + i, len - i);
}

// The needle's first, probe and last bytes tested at 32 positions at once;
// only positions where all three match are compared whole.
__attribute__((target("avx2"))) std::size_t findWide(const char *s, std::size_t len, std::string_view needle,
                                                     std::size_t probe) {
    const std::size_t n = needle.size();
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i middle = _mm256_set1_epi8(needle[probe]);
    const __m256i last = _mm256_set1_epi8(needle[n - 1]);
    std::size_t i = 0;
    // The loop runs only while the load at i + n - 1 still has 32 bytes before len. Because probe
    // is below n, the other two loads end earlier.
    for (; i + n - 1 + 32 <= len; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + probe));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + n - 1));
        const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(b, middle),
                                             _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(c, last)));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        // Bit k of mask stands for position i + k. The lowest bit is tried first, so the earliest
        // match wins, and mask &= mask - 1 clears it.
        while (mask != 0) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(s + i + bit, needle.data(), n) == 0)
                return i + bit;
            mask &= mask - 1;
        }
    }
    // The remaining positions are searched byte by byte, and the offset is made relative to s.
    const std::size_t rest = findPlain(s + i, len - i, needle);
    return rest == npos ? npos : i + rest;
}
#endif

}  // namespace

std::uint64_t countNewlines(const char *s, std::size_t len) {
#if defined(__x86_64__)
    if (text::kHaveAvx2)
        return countWide(s, len);
#endif
    return countPlain(s, len);
}

std::size_t findKey(const char *s, std::size_t len, std::string_view needle, std::size_t probe) {
    // An empty or one-byte needle, or text shorter than the needle, finds nothing.
    if (needle.size() < 2 || len < needle.size())
        return npos;
#if defined(__x86_64__)
    if (text::kHaveAvx2)
        return findWide(s, len, needle, probe);
#endif
    (void)probe;
    const std::size_t at = text::findText(std::string_view(s, len), needle);
    return at;
}

std::size_t probeOf(std::string_view needle) {
    // The first byte that is neither a letter nor a digit, short of the
    // last (which is tested anyway); the middle one otherwise.
    for (std::size_t i = 1; i + 1 < needle.size(); ++i) {
        const char c = needle[i];
        const bool common = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!common)
            return i;
    }
    return needle.size() / 2;
}

}  // namespace vrex::keyed
