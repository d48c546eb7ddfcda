#include "render/detail_fields.h"

#include "base/sse2.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vrex {

namespace {

// Bit i set where byte i of the 64 at s is a double quote (*quotes) or a
// blank or tab (*blanks).
inline void blockMasks(const char *s, std::uint64_t *quotes, std::uint64_t *blanks) {
#if defined(__SSE2__)
    std::uint64_t q = 0, b = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * part));
        const auto bits = [&](char c) {
            return static_cast<std::uint64_t>(
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)))));
        };
        q |= bits('"') << (16 * part);
        b |= (bits(' ') | bits('\t')) << (16 * part);
    }
    *quotes = q;
    *blanks = b;
#else
    std::uint64_t q = 0, b = 0;
    for (int i = 0; i < 64; ++i) {
        q |= static_cast<std::uint64_t>(s[i] == '"') << i;
        b |= static_cast<std::uint64_t>(s[i] == ' ' || s[i] == '\t') << i;
    }
    *quotes = q;
    *blanks = b;
#endif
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

// Whether a byte starts one of the first four keys (first[0]) or of any
// (first[1]): most fields are no key's, and one load tells most of them.
struct FirstBytes {
    bool first[2][256] = {};
    constexpr FirstBytes() {
        for (int k = 0; k < DetailFields::Keys; ++k) {
            const auto c = static_cast<unsigned char>(DetailFields::kNames[k][0]);
            if (k < 4)
                first[0][c] = true;
            first[1][c] = true;
        }
    }
};
constexpr FirstBytes kFirstBytes;

// True when the four bytes at p are the head of one of the first 4 * groups keys.
inline bool keyHead(const char *p, int groups) {
    if (!kFirstBytes.first[groups == 1 ? 0 : 1][static_cast<unsigned char>(p[0])])
        return false;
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
    // number of quotes before it) starts a field with the byte after it.
    std::uint64_t oddBefore = 0;  // all ones when an odd number of quotes came before the block
    const int groups = connection ? 4 : 1;
    for (std::size_t base = 0; base < line.size() && missing_ != 0; base += 64) {
        std::uint64_t quotes, blanks;
        const std::size_t left = line.size() - base;
        if (left >= 64) {
            blockMasks(line.data() + base, &quotes, &blanks);
        } else if (line.size() >= 64) {
            // The line's last 64 bytes, shifted so that the bits of the
            // block's bytes fall where they belong.
            blockMasks(line.data() + line.size() - 64, &quotes, &blanks);
            quotes >>= 64 - left;
            blanks >>= 64 - left;
        } else {
            char tail[64] = {};
            std::memcpy(tail, line.data() + base, left);
            blockMasks(tail, &quotes, &blanks);
        }
        // A blank is no quote, so the parity up to it is the parity before it.
        const std::uint64_t inside = prefixParity(quotes) ^ oddBefore;
        oddBefore = std::uint64_t{0} - (inside >> 63);
        for (std::uint64_t starts = blanks & ~inside; starts != 0; starts &= starts - 1) {
            const std::size_t start = base + static_cast<std::size_t>(__builtin_ctzll(starts)) + 1;
            if (start + 4 <= line.size() ? keyHead(line.data() + start, groups) : start < line.size())
                take(line, start);
        }
    }
}

}  // namespace vrex
