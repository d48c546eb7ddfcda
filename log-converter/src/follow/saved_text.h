// The text of the files the daemon saves to resume after a restart: fields
// written in one form only (decimal numbers without leading zeros, digests
// and keys as 32 lower-case hexadecimal digits) and read back strictly in
// that form, so that a damaged or foreign file is never taken for one of
// ours.
#pragma once

#include "base/file_place.h"
#include "base/key_digest.h"
#include "follow/position.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

class SavedTextReader {
public:
    explicit SavedTextReader(std::string_view text) : text_(text), start_(text.data()) {}

    // Bytes read so far.
    std::size_t offset() const { return static_cast<std::size_t>(text_.data() - start_); }
    bool atEnd() const { return text_.empty(); }
    bool peek(std::string_view word) const { return text_.substr(0, word.size()) == word; }
    // The word, if the text goes on with it.
    bool literal(std::string_view word);
    enum class Zeros { Refused, Allowed };
    // A decimal number without a leading zero (but "0", and unless
    // allowed), then terminator.
    bool number(char terminator, std::uint64_t *value, Zeros leading = Zeros::Refused);
    bool number32(char terminator, std::uint32_t *value);
    // A number as above, with a minus sign before it when negative (never
    // before 0), at most bound away from 0.
    bool signedNumber(char terminator, std::uint64_t bound, std::int64_t *value);
    bool digest(char terminator, KeyDigest *digest);
    bool key(char terminator, KeyDigester::Key *key);
    // Bytes as lower-case hexadecimal digits, two a byte: at least one
    // byte and at most maxBytes, then terminator.
    bool hexBytes(char terminator, std::size_t maxBytes, std::string *bytes);

private:
    // 32 lower-case hexadecimal digits, then terminator, into 16 bytes.
    bool hex(char terminator, std::uint8_t (&bytes)[16]);

    std::string_view text_;
    const char *start_;
};

std::string hexOf(const KeyDigest &digest);
std::string hexOf(const KeyDigester::Key &key);
// Appends the bytes as lower-case hexadecimal digits, two a byte.
void appendHexBytes(std::string *out, std::string_view bytes);

// "<device> <inode> <offset>" and terminator, as placeText writes it (and,
// when leading allows, with leading zeros, as an older writer's reader took).
bool readPlace(SavedTextReader &in, char terminator, sys::FileId *file, std::uint64_t *offset,
               SavedTextReader::Zeros leading = SavedTextReader::Zeros::Refused);

// "<prefix>head <length> <digest>" and "<prefix>tail <length> <digest>",
// each ending in a newline.
std::string fingerprintLines(std::string_view prefix, const ContentFingerprint &fingerprint);
// Reads those two lines, with the lengths that a fingerprint taken before
// offset has.
bool readFingerprint(SavedTextReader &in, std::string_view prefix, std::uint64_t offset,
                     ContentFingerprint *fingerprint);

}  // namespace vrex
