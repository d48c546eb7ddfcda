#include "render/detail_fields.h"

#include "base/sse2.h"
#include "record/text_search.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vrex {

namespace {

// The first bytes of the keys: of the first four, then of the others.
constexpr char kFirstFour[] = {'p', 'c', 'e', 'm'};
constexpr char kFirstOthers[] = {'s', 'd', 'f', 'l'};
constexpr bool firstBytesCover() {
    for (int k = 0; k < DetailFields::Keys; ++k) {
        bool found = false;
        for (char c : kFirstFour)
            found |= DetailFields::kNames[k][0] == c;
        for (char c : kFirstOthers)
            found |= k >= 4 && DetailFields::kNames[k][0] == c;
        if (!found)
            return false;
    }
    return true;
}
static_assert(firstBytesCover(), "every key starts with one of the first bytes the walk looks at");

// What the walk needs of 64 bytes: a bit for each byte that is a double
// quote (quotes), a blank or tab (blanks), or the first byte of a key looked
// for (firsts: of the first four keys, or of all).
struct BlockBits {
    std::uint64_t quotes, blanks, firsts;
};
// The blocks whose bits are found at once, before the walk reads them.
constexpr std::size_t kBlocksAtOnce = 8;

inline BlockBits blockBits(const char *s, bool all) {
    BlockBits b{0, 0, 0};
#if defined(__SSE2__)
    for (int part = 0; part < 4; ++part) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * part));
        const auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        const auto bits = [](__m128i m) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
        };
        __m128i firsts = _mm_or_si128(_mm_or_si128(eq('p'), eq('c')), _mm_or_si128(eq('e'), eq('m')));
        if (all)
            firsts = _mm_or_si128(firsts, _mm_or_si128(_mm_or_si128(eq('s'), eq('d')), _mm_or_si128(eq('f'), eq('l'))));
        b.quotes |= bits(eq('"')) << (16 * part);
        b.blanks |= bits(_mm_or_si128(eq(' '), eq('\t'))) << (16 * part);
        b.firsts |= bits(firsts) << (16 * part);
    }
#else
    for (int i = 0; i < 64; ++i) {
        bool first = false;
        for (char c : kFirstFour)
            first |= s[i] == c;
        for (char c : kFirstOthers)
            first |= all && s[i] == c;
        b.quotes |= static_cast<std::uint64_t>(s[i] == '"') << i;
        b.blanks |= static_cast<std::uint64_t>(s[i] == ' ' || s[i] == '\t') << i;
        b.firsts |= static_cast<std::uint64_t>(first) << i;
    }
#endif
    return b;
}

#if defined(__x86_64__)
// blockBits of count blocks at s into bits, 32 bytes at a time.
__attribute__((target("avx2"))) void blockBitsWide(const char *s, std::size_t count, bool all, BlockBits *bits) {
    const __m256i quote = _mm256_set1_epi8('"'), blank = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t');
    const __m256i p = _mm256_set1_epi8('p'), c = _mm256_set1_epi8('c'), e = _mm256_set1_epi8('e'),
                  m = _mm256_set1_epi8('m');
    const __m256i s2 = _mm256_set1_epi8('s'), d = _mm256_set1_epi8('d'), f = _mm256_set1_epi8('f'),
                  l = _mm256_set1_epi8('l');
    for (std::size_t block = 0; block < count; ++block) {
        std::uint64_t q[2], b[2], k[2];
        for (int half = 0; half < 2; ++half) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 64 * block + 32 * half));
            __m256i firsts = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, p), _mm256_cmpeq_epi8(v, c)),
                                             _mm256_or_si256(_mm256_cmpeq_epi8(v, e), _mm256_cmpeq_epi8(v, m)));
            if (all)
                firsts = _mm256_or_si256(
                    firsts, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, s2), _mm256_cmpeq_epi8(v, d)),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(v, f), _mm256_cmpeq_epi8(v, l))));
            q[half] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)));
            b[half] = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, blank), _mm256_cmpeq_epi8(v, tab))));
            k[half] = static_cast<std::uint32_t>(_mm256_movemask_epi8(firsts));
        }
        bits[block] = {q[0] | q[1] << 32, b[0] | b[1] << 32, k[0] | k[1] << 32};
    }
}
#endif

// blockBits of count whole blocks at s into bits.
inline void wholeBlockBits(const char *s, std::size_t count, bool all, BlockBits *bits) {
#if defined(__x86_64__)
    if (text::kHaveAvx2) {
        blockBitsWide(s, count, all, bits);
        return;
    }
#endif
    for (std::size_t block = 0; block < count; ++block)
        bits[block] = blockBits(s + 64 * block, all);
}

// Bit i of the result: whether an odd number of the bits 0 to i of x are set.
inline std::uint64_t prefixParity(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The first four bytes of each key, as a load from memory gives them: the
// walk tests a field's first four bytes against these at once and reads
// it only when one matches.
struct KeyHeads {
    alignas(16) std::uint32_t head[DetailFields::Keys];
    KeyHeads() {
        for (int k = 0; k < DetailFields::Keys; ++k)
            std::memcpy(&head[k], DetailFields::kNames[k].data(), 4);
    }
};
const KeyHeads kHeads;
static_assert(DetailFields::Pid == 0 && DetailFields::Comm == 1 && DetailFields::Exe == 2 && DetailFields::Msg == 3,
              "the keys without a connection are the first four heads");
static_assert(DetailFields::Keys == 16, "four groups of four heads");

// True when the four bytes at p are the head of one of the first 4 * groups keys.
inline bool keyHead(const char *p, int groups) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
#if defined(__SSE2__)
    const __m128i w = _mm_set1_epi32(static_cast<int>(word));
    int match = 0;
    for (int g = 0; g < groups; ++g)
        match |= _mm_movemask_epi8(
            _mm_cmpeq_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i *>(kHeads.head + 4 * g))));
    return match != 0;
#else
    bool match = false;
    for (int k = 0; k < 4 * groups; ++k)
        match |= word == kHeads.head[k];
    return match;
#endif
}

}  // namespace

inline void DetailFields::take(std::string_view line, std::size_t start) {
    const std::string_view rest = line.substr(start);
    const auto key = [&](Key k) {
        if (at_[k] == std::string_view::npos && rest.starts_with(kNames[k])) {
            at_[k] = start;
            missing_ &= ~(1u << k);
        }
    };
    switch (rest[0]) {
    case 'p':
        key(Pid);
        key(Proto);
        key(Protocol);
        break;
    case 'c':
        key(Comm);
        break;
    case 'e':
        key(Exe);
        break;
    case 'm':
        key(Msg);
        break;
    case 's':
        key(Saddr);
        key(Sport);
        key(Src);
        break;
    case 'd':
        key(Daddr);
        key(Dport);
        key(Dest);
        break;
    case 'f':
        key(Faddr);
        key(Fport);
        break;
    case 'l':
        key(Laddr);
        key(Lport);
        break;
    default:
        break;
    }
}

void DetailFields::scan(std::string_view line, bool connection) {
    std::fill(at_, at_ + Keys, std::string_view::npos);
    missing_ = connection ? (1u << Keys) - 1 : (1u << Pid | 1u << Comm | 1u << Exe | 1u << Msg);
    if (line.empty())
        return;
    take(line, 0);
    // Sixty-four bytes at a time: a blank outside quoted values (an even
    // number of quotes before it) starts a field with the byte after it,
    // read when that byte starts a key looked for.
    std::uint64_t oddBefore = 0;    // all ones when an odd number of quotes came before the block
    std::uint64_t blankBefore = 0;  // 1 when the block before ended in a blank outside quotes
    const int groups = connection ? 4 : 1;
    std::size_t base = 0;
    while (base < line.size() && missing_ != 0) {
        BlockBits bits[kBlocksAtOnce];
        const std::size_t left = line.size() - base;
        std::size_t count = std::min(left / 64, kBlocksAtOnce);
        if (count > 0) {
            wholeBlockBits(line.data() + base, count, connection, bits);
        } else if (line.size() >= 64) {
            // The line's last 64 bytes, shifted so that the bits of the
            // block's bytes fall where they belong.
            bits[0] = blockBits(line.data() + line.size() - 64, connection);
            bits[0].quotes >>= 64 - left;
            bits[0].blanks >>= 64 - left;
            bits[0].firsts >>= 64 - left;
            count = 1;
        } else {
            char tail[64] = {};
            std::memcpy(tail, line.data() + base, left);
            bits[0] = blockBits(tail, connection);
            count = 1;
        }
        for (std::size_t block = 0; block < count && missing_ != 0; ++block, base += 64) {
            const BlockBits &b = bits[block];
            // A blank is no quote, so the parity up to it is the parity before it.
            const std::uint64_t inside = prefixParity(b.quotes) ^ oddBefore;
            oddBefore = std::uint64_t{0} - (inside >> 63);
            const std::uint64_t separators = b.blanks & ~inside;
            std::uint64_t starts = (separators << 1 | blankBefore) & b.firsts;
            blankBefore = separators >> 63;
            for (; starts != 0; starts &= starts - 1) {
                const std::size_t start = base + static_cast<std::size_t>(__builtin_ctzll(starts));
                if (start + 4 > line.size() || keyHead(line.data() + start, groups))
                    take(line, start);
            }
        }
    }
}

}  // namespace vrex
