// A keyed 128-bit digest: SipHash-2-4 with a 128-bit result. The converter's
// duplicate cache keeps the digest of each key, not the key, so its memory
// is fixed whatever the keys hold; its key is drawn at random when the
// process starts, so a process inside a container, which chooses the paths
// in its own records, cannot aim a collision at another container's key to
// have its event dropped as a repeat. The follower fingerprints the content
// of a file with it, under a fixed key that every run shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

struct KeyDigest {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const KeyDigest &) const = default;
};

class KeyDigester {
public:
    using Key = std::array<std::uint8_t, 16>;

    // A key from the system's random source.
    KeyDigester();
    explicit KeyDigester(const Key &key);

    KeyDigest digest(std::string_view bytes) const;
    // The key, so that digests taken under it can be recognised again by a
    // later process (the saved duplicate cache).
    Key key() const;

private:
    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

// Sixteen bytes from the system's random source (weaker stand-ins, the
// clock and the process id, when it cannot be read).
KeyDigester::Key randomKey();

// A stream id, which tells one numbering of the JSON records from another:
// 128 bits from the system's random source, in lower-case hexadecimal.
inline constexpr std::size_t kStreamIdLength = 32;
std::string newStreamId();
// True when text has the form of a stream id.
bool isStreamId(std::string_view text);

}  // namespace vrex
