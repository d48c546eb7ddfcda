/*
 * Computes a keyed 128-bit digest and makes random keys and stream ids. digest seeds SipState's
 * four words from the two key halves. It then absorbs the input eight bytes at a time, with a last
 * word carrying the tail and the length, and squeezes twice for the two halves. randomKey serves
 * both the default KeyDigester and newStreamId, falling back from getrandom to /dev/urandom to the
 * clock and process id.
 */
#include "base/key_digest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vrex {

namespace {

// b must be 1 to 63, because a shift by 64 is undefined; the callers pass 13, 16, 17, 21 and 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // One add-rotate-xor step between two words of the state.
    static void mix(std::uint64_t &a, std::uint64_t &b, int bits) {
        a += b;
        b = rotl(b, bits) ^ a;
    }
    void round() {
        mix(v0, v1, 13);
        v0 = rotl(v0, 32);
        mix(v2, v3, 16);
        mix(v0, v3, 21);
        mix(v2, v1, 17);
        v2 = rotl(v2, 32);
    }
    // This does two rounds per word; squeeze does four.
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    std::uint64_t squeeze(std::uint64_t marker) {
        v2 ^= marker;
        for (int i = 0; i < 4; ++i)
            round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

std::uint64_t littleEndian(const unsigned char *p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i)
        value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return value;
}

// The eight bytes at p as a little-endian number: one load where the
// machine is little-endian.
inline std::uint64_t littleEndianWord(const unsigned char *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
#else
    return littleEndian(p, 8);
#endif
}

}  // namespace

// Sixteen bytes from the system's random source. Without it (no getrandom,
// no /dev/urandom) the clock and the process id stand in: weaker, but the
// cache still works.
KeyDigester::Key randomKey() {
    KeyDigester::Key key{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, or be interrupted, so the loop fills from
    // where it stopped. Any other failure falls to /dev/urandom, which rewrites the key from its
    // start.
    while (got < key.size()) {
        ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got == key.size())
        return key;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        bool ok = ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
        ::close(fd);
        if (ok)
            return key;
    }
    std::uint64_t clock = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
    std::memcpy(key.data(), &clock, 8);
    std::memcpy(key.data() + 8, &pid, 8);
    return key;
}

KeyDigester::KeyDigester() : KeyDigester(randomKey()) {}

KeyDigester::KeyDigester(const Key &key) : k0_(littleEndian(key.data(), 8)), k1_(littleEndian(key.data() + 8, 8)) {}

// This is the inverse of the constructor: a digester built from a key returns those same 16 bytes.
KeyDigester::Key KeyDigester::key() const {
    Key key{};
    for (std::size_t i = 0; i < 8; ++i) {
        key[i] = static_cast<std::uint8_t>(k0_ >> (8 * i));
        key[8 + i] = static_cast<std::uint8_t>(k1_ >> (8 * i));
    }
    return key;
}

KeyDigest KeyDigester::digest(std::string_view bytes) const {
    SipState s{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
               k1_ ^ 0x7465646279746573ULL};
    s.v1 ^= 0xee;  // the 128-bit variant
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8)
        s.absorb(littleEndianWord(p + i));
    // The last word holds the 0 to 7 leftover bytes low and the length modulo 256 in its top byte.
    // Example: 11 bytes absorb bytes 0 to 7, then bytes 8 to 10 | 11 << 56. Empty input absorbs
    // only 0.
    s.absorb(littleEndian(p + whole, bytes.size() - whole) | static_cast<std::uint64_t>(bytes.size()) << 56);
    KeyDigest d;
    d.low = s.squeeze(0xee);
    // Flipping v1 between the two squeezes makes the high half differ from the low one.
    s.v1 ^= 0xdd;
    d.high = s.squeeze(0);
    return d;
}

std::string newStreamId() {
    static constexpr char kHex[] = "0123456789abcdef";
    const KeyDigester::Key bytes = randomKey();
    std::string id;
    id.reserve(kStreamIdLength);
    // Each byte gives two characters, high nibble first, so 16 bytes give 32.
    for (std::uint8_t b : bytes) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 15]);
    }
    return id;
}

bool isStreamId(std::string_view text) {
    if (text.size() != kStreamIdLength)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace vrex
