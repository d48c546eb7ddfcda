/*
 * Seal records are made and checked here. Keys are random, and each next key in a chain is SHA-256
 * of a label and the current key. Keys and MACs are written as lowercase hex. The seal line has a
 * fixed JSON layout, built by sealLinePrefix and sealLine and read back field by field by
 * parseSealLine. A verification key file has its own fixed layout. SealMacBuilder computes
 * HMAC-SHA256: it starts from a key and the previous seal line, takes lines or raw bytes, and ends
 * with finish over the new seal's prefix; peek gives that same MAC without ending the builder.
 */
#include "seal/seal_mac.h"

#include "sysutil/text.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace vrex {

namespace {

// What the next key is derived under, so that it is no other use of SHA-256
// of the key.
constexpr std::string_view kNextKeyLabel = "vrex-log-converter seal key, next epoch";

[[noreturn]] void cryptoFailure(const char *what) {
    // Only an allocation failure inside libcrypto gets here: the algorithms
    // used are built into every libcrypto 3.
    throw std::runtime_error(std::string("libcrypto: ") + what);
}

}  // namespace

// RAND_priv_bytes returns 1 on success, so a failing random source gives nullopt and the caller
// decides what to do.
std::optional<SealKey> newSealKey() {
    SealKey key{};
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return std::nullopt;
    return key;
}

// next = SHA-256(label, key): each epoch's key yields the next one, and SHA-256 being one-way, not
// the earlier one. The length check requires the digest to fill next exactly, and the context is
// freed before any throw.
SealKey nextSealKey(const SealKey &key) {
    SealKey next{};
    unsigned int length = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == nullptr)
        cryptoFailure("no digest context");
    const bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, kNextKeyLabel.data(), kNextKeyLabel.size()) == 1 &&
                    EVP_DigestUpdate(context, key.data(), key.size()) == 1 &&
                    EVP_DigestFinal_ex(context, next.data(), &length) == 1 && length == next.size();
    EVP_MD_CTX_free(context);
    if (!ok)
        cryptoFailure("SHA-256 failed");
    return next;
}

void wipeSecret(void *bytes, std::size_t size) { OPENSSL_cleanse(bytes, size); }

// Each byte gives two digits, high half first: the byte 0xa7 becomes "a7", so the text is twice as
// long as the bytes.
std::string sealHex(const unsigned char *bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

// Only exactly 2 * size digits that sys::lowerHexDigit accepts pass; on a bad digit it returns
// false with the bytes before it already written.
bool parseSealHex(std::string_view text, unsigned char *bytes, std::size_t size) {
    if (text.size() != 2 * size)
        return false;
    for (std::size_t i = 0; i < size; ++i) {
        const int high = sys::lowerHexDigit(text[2 * i]);
        const int low = sys::lowerHexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// Fields are written in the order parseSealLine expects, with no spaces. For seq 12, epoch 3 and
// records 5 the prefix ends in ,"epoch":3,"records":5,"mac":" and the MAC is finished over it,
// which binds these fields to the MAC.
std::string sealLinePrefix(std::uint64_t seq, std::string_view stream, std::uint64_t epoch, std::uint64_t records) {
    std::string line = "{\"record\":\"seal\",\"seq\":";
    line += std::to_string(seq);
    line += ",\"stream\":\"";
    line += stream;
    line += "\",\"epoch\":";
    line += std::to_string(epoch);
    line += ",\"records\":";
    line += std::to_string(records);
    line += ",\"mac\":\"";
    return line;
}

std::string sealLine(std::string_view prefix, const SealMac &mac) {
    std::string line(prefix);
    line += sealHex(mac);
    line += "\"}";
    return line;
}

namespace {
constexpr std::string_view kKeyFileTitle = "vrex-log-converter verification key\n";
}

std::string formatVerificationKey(const VerificationKey &key) {
    std::string text(kKeyFileTitle);
    text += "stream " + key.stream + "\n";
    text += "key " + sealHex(key.key) + "\n";
    return text;
}

// After the title come "stream " and 32 characters at offsets 7 to 38, a newline at 39, "key " at
// 40, and 64 digits from 44: 109 bytes in all, with nothing after them.
std::optional<VerificationKey> parseVerificationKey(std::string_view text) {
    if (text.substr(0, kKeyFileTitle.size()) != kKeyFileTitle)
        return std::nullopt;
    text.remove_prefix(kKeyFileTitle.size());
    // "stream " 32 digits "\n" "key " 64 digits "\n"
    if (text.size() != 7 + 32 + 1 + 4 + 64 + 1 || text.substr(0, 7) != "stream " || text[39] != '\n' ||
        text.substr(40, 4) != "key " || text.back() != '\n')
        return std::nullopt;
    VerificationKey key;
    key.stream = std::string(text.substr(7, 32));
    if (!isStreamId(key.stream) || !parseSealHex(text.substr(44, 64), &key.key))
        return std::nullopt;
    return key;
}

namespace {

// Reads the digits of a whole number at *text up to the next byte of
// another kind: no sign, no leading zero, at most 2^64 - 1.
bool takeNumber(std::string_view *text, std::uint64_t *value) {
    std::size_t n = 0;
    std::uint64_t v = 0;
    while (n < text->size() && (*text)[n] >= '0' && (*text)[n] <= '9') {
        const unsigned digit = static_cast<unsigned>((*text)[n] - '0');
        // v * 10 + digit fits in 64 bits only when v <= (UINT64_MAX - digit) / 10, so
        // 18446744073709551615 is taken and 18446744073709551616 refused.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
        ++n;
    }
    // An empty number and a leading zero are refused, so each value has one spelling; "0" alone is
    // still accepted.
    if (n == 0 || (n > 1 && (*text)[0] == '0'))
        return false;
    *value = v;
    text->remove_prefix(n);
    return true;
}

bool takeText(std::string_view *text, std::string_view expected) {
    if (text->substr(0, expected.size()) != expected)
        return false;
    text->remove_prefix(expected.size());
    return true;
}

}  // namespace

std::optional<SealRecord> parseSealLine(std::string_view line) {
    SealRecord seal;
    std::string_view rest = line;
    if (!takeText(&rest, "{\"record\":\"seal\",\"seq\":") || !takeNumber(&rest, &seal.seq) ||
        !takeText(&rest, ",\"stream\":\"") || rest.size() < 32 || !isStreamId(rest.substr(0, 32)))
        return std::nullopt;
    seal.stream = std::string(rest.substr(0, 32));
    rest.remove_prefix(32);
    if (!takeText(&rest, "\",\"epoch\":") || !takeNumber(&rest, &seal.epoch) || !takeText(&rest, ",\"records\":") ||
        !takeNumber(&rest, &seal.records) || !takeText(&rest, ",\"mac\":\""))
        return std::nullopt;
    // prefixLength counts the bytes up to and including "mac":", which is the text finish took.
    seal.prefixLength = line.size() - rest.size();
    // Only the MAC's digits and the closing "} may follow; any byte more or less refuses the line.
    if (rest.size() != 2 * kSealMacSize + 2 || rest.substr(2 * kSealMacSize) != "\"}" ||
        !parseSealHex(rest.substr(0, 2 * kSealMacSize), &seal.mac))
        return std::nullopt;
    return seal;
}

struct SealMacBuilder::State {
    EVP_MAC *mac = nullptr;
    EVP_MAC_CTX *context = nullptr;

    ~State() {
        EVP_MAC_CTX_free(context);  // clears the key it holds
        EVP_MAC_free(mac);
    }
    void update(const void *data, std::size_t size) {
        if (size != 0 && EVP_MAC_update(context, static_cast<const unsigned char *>(data), size) != 1)
            cryptoFailure("HMAC update failed");
    }
};

// The previous seal line goes in first, so each seal's MAC also covers the seal before it,
// chaining the stream.
SealMacBuilder::SealMacBuilder(const SealKey &key, std::string_view previousSeal) : state_(std::make_unique<State>()) {
    state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (state_->mac == nullptr)
        cryptoFailure("no HMAC");
    state_->context = EVP_MAC_CTX_new(state_->mac);
    if (state_->context == nullptr)
        cryptoFailure("no HMAC context");
    // OSSL_PARAM_construct_utf8_string takes a non-const char pointer, hence the local array.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(state_->context, key.data(), key.size(), params) != 1)
        cryptoFailure("HMAC init failed");
    if (!previousSeal.empty())
        addLine(previousSeal);
}

SealMacBuilder::~SealMacBuilder() = default;
SealMacBuilder::SealMacBuilder(SealMacBuilder &&) noexcept = default;
SealMacBuilder &SealMacBuilder::operator=(SealMacBuilder &&) noexcept = default;

// The newline after each line keeps line boundaries in the MAC: "ab" then "c" gives a different
// MAC from "a" then "bc".
void SealMacBuilder::addLine(std::string_view line) {
    state_->update(line.data(), line.size());
    state_->update("\n", 1);
}

void SealMacBuilder::addBytes(std::string_view bytes) { state_->update(bytes.data(), bytes.size()); }

// The MAC is finished on a duplicate context, so this builder can still take more lines
// afterwards.
SealMac SealMacBuilder::peek(std::string_view sealPrefix) const {
    SealMacBuilder copy(*this, 0);
    return copy.finish(sealPrefix);
}

// Only the context is duplicated; mac stays null, and EVP_MAC_free does nothing with null.
SealMacBuilder::SealMacBuilder(const SealMacBuilder &other, int) : state_(std::make_unique<State>()) {
    state_->context = EVP_MAC_CTX_dup(other.state_->context);
    if (state_->context == nullptr)
        cryptoFailure("cannot copy an HMAC context");
}

// state_ is released after the final step, so finish is the builder's last call.
SealMac SealMacBuilder::finish(std::string_view sealPrefix) {
    state_->update(sealPrefix.data(), sealPrefix.size());
    SealMac result{};
    std::size_t length = 0;
    if (EVP_MAC_final(state_->context, result.data(), &length, result.size()) != 1 || length != result.size())
        cryptoFailure("HMAC final failed");
    state_.reset();
    return result;
}

}  // namespace vrex
