// The seal of the event log's epochs: an HMAC-SHA-256 under the epoch's key
// of the previous seal line, every line of the epoch and the seal line's
// own text up to its MAC; and the key of the next epoch, a one-way function
// of the key before it. Whoever holds the first key (the verification key)
// can compute every epoch's key and check every seal; whoever takes the
// host later holds only the key of the epoch then open, from which no
// earlier key can be computed, so no earlier epoch can be sealed again.
//
// The cryptography is OpenSSL's libcrypto.
//
// A seal line:
//   {"record":"seal","seq":N,"stream":"S","epoch":E,"records":K,"mac":"<64 hex>"}
// It covers the K records written right before it. The MAC is taken over
//   the previous seal line of the stream, with its newline (nothing for the
//     first epoch, E = 1),
//   each of the K lines, with its newline,
//   the seal line up to and including "mac":" .
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vrex {

inline constexpr std::size_t kSealKeySize = 32;
inline constexpr std::size_t kSealMacSize = 32;

using SealKey = std::array<unsigned char, kSealKeySize>;
using SealMac = std::array<unsigned char, kSealMacSize>;

// A first key, from the system's random source; nullopt when none can be
// read (a seal never falls back to a weaker key).
std::optional<SealKey> newSealKey();
// The key of the next epoch.
SealKey nextSealKey(const SealKey &key);
// Clears a key (or any secret) so that the compiler cannot drop the store.
void wipeSecret(void *bytes, std::size_t size);

// Lower-case hexadecimal, and back (exactly 2 * N lower-case digits).
std::string sealHex(const unsigned char *bytes, std::size_t size);
template <std::size_t N>
std::string sealHex(const std::array<unsigned char, N> &bytes) {
    return sealHex(bytes.data(), N);
}
bool parseSealHex(std::string_view text, unsigned char *bytes, std::size_t size);
template <std::size_t N>
bool parseSealHex(std::string_view text, std::array<unsigned char, N> *bytes) {
    return parseSealHex(text, bytes->data(), N);
}

// The seal line's text up to its MAC, and the whole line (without its
// newline).
std::string sealLinePrefix(std::uint64_t seq, std::string_view stream, std::uint64_t epoch,
                           std::uint64_t records);
std::string sealLine(std::string_view prefix, const SealMac &mac);

// The verification key's file: the stream it seals and its first key.
//   vrex-log-converter verification key
//   stream <32 hex>
//   key <64 hex>
struct VerificationKey {
    std::string stream;
    SealKey key{};
};
std::string formatVerificationKey(const VerificationKey &key);
// Exactly the text formatVerificationKey writes; nullopt otherwise.
std::optional<VerificationKey> parseVerificationKey(std::string_view text);
// A stream id's form: 32 lower-case hexadecimal digits (defined once, in
// base/event_text.cpp, for every stage).
bool isStreamId(std::string_view text);

// One epoch's MAC, fed as the lines come. The key is copied and wiped when
// the builder is done with it.
class SealMacBuilder {
public:
    // previousSeal: the previous seal line without its newline, or empty for
    // the first epoch.
    SealMacBuilder(const SealKey &key, std::string_view previousSeal);
    ~SealMacBuilder();
    SealMacBuilder(SealMacBuilder &&) noexcept;
    SealMacBuilder &operator=(SealMacBuilder &&) noexcept;

    // A line of the epoch, without its newline.
    void addLine(std::string_view line);
    // Bytes as they are (lines with their newlines, already joined).
    void addBytes(std::string_view bytes);
    // The MAC, with the seal line's prefix as its last input. The builder
    // cannot be fed after.
    SealMac finish(std::string_view sealPrefix);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vrex
