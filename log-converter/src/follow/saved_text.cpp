/*
 * Reads and writes the fields of the saved files. SavedTextReader consumes its text field by
 * field, each read checking the exact form and its terminator and advancing only on success. The
 * free functions write the same forms, and readPlace and readFingerprint combine reads into whole
 * lines. Hex is lower case only, so a digest written by hexOf reads back through digest unchanged.
 */
#include "follow/saved_text.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace vrex {

namespace {

constexpr std::size_t kDigestDigits = 32;
constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string *out, std::uint64_t value) {
    // Fixed width, most significant nibble first: 0xab gives 00000000000000ab, so two calls make
    // the 32 digits of a digest.
    for (int shift = 60; shift >= 0; shift -= 4)
        out->push_back(kHexDigits[(value >> shift) & 0xf]);
}

// A lower-case hexadecimal digit's value; -1 for any other byte.
int nibbleOf(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

}  // namespace

bool SavedTextReader::literal(std::string_view word) {
    if (!peek(word))
        return false;
    text_.remove_prefix(word.size());
    return true;
}

bool SavedTextReader::number(char terminator, std::uint64_t *value, Zeros leading) {
    const char *begin = text_.data(), *end = begin + text_.size();
    // from_chars would read "07" as 7, so the leading zero is refused here: "0 " passes, "07 "
    // fails when zeros are refused.
    if (begin == end || *begin < '0' || *begin > '9' ||
        (leading == Zeros::Refused && *begin == '0' && end - begin > 1 && begin[1] != terminator))
        return false;
    auto [ptr, ec] = std::from_chars(begin, end, *value);
    // An overflowing number gives an error code, and a number running to the end of the text has
    // no terminator; both fail without consuming.
    if (ec != std::errc() || ptr == end || *ptr != terminator)
        return false;
    text_.remove_prefix(static_cast<std::size_t>(ptr - begin) + 1);
    return true;
}

bool SavedTextReader::number32(char terminator, std::uint32_t *value) {
    std::uint64_t wide = 0;
    if (!number(terminator, &wide) || wide > UINT32_MAX)
        return false;
    *value = static_cast<std::uint32_t>(wide);
    return true;
}

bool SavedTextReader::signedNumber(char terminator, std::uint64_t bound, std::int64_t *value) {
    const bool negative = literal("-");
    std::uint64_t magnitude = 0;
    // "-0" is refused so that zero has one spelling; the magnitude is capped by both bound and
    // INT64_MAX, so the negation below stays in range.
    if (!number(terminator, &magnitude) || magnitude > bound || magnitude > INT64_MAX || (negative && magnitude == 0))
        return false;
    *value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool SavedTextReader::hexBytes(char terminator, std::size_t maxBytes, std::string *bytes) {
    const std::size_t end = text_.find(terminator);
    // The terminator is searched for anywhere ahead: "0aff\n" gives end 4, two bytes; an odd count
    // of digits or none at all fails before anything is decoded.
    if (end == std::string_view::npos || end == 0 || end % 2 != 0 || end / 2 > maxBytes)
        return false;
    bytes->clear();
    for (std::size_t i = 0; i < end; i += 2) {
        const int high = nibbleOf(text_[i]), low = nibbleOf(text_[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(static_cast<char>(high << 4 | low));
    }
    text_.remove_prefix(end + 1);
    return true;
}

bool SavedTextReader::hex(char terminator, std::uint8_t (&bytes)[16]) {
    if (text_.size() < kDigestDigits + 1 || text_[kDigestDigits] != terminator)
        return false;
    for (std::size_t i = 0; i < kDigestDigits; ++i) {
        const int nibble = nibbleOf(text_[i]);
        if (nibble < 0)
            return false;
        // Even digits set the high nibble, odd ones add the low: "a5" becomes the byte 0xa5.
        bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? nibble << 4 : bytes[i / 2] | nibble);
    }
    text_.remove_prefix(kDigestDigits + 1);
    return true;
}

bool SavedTextReader::digest(char terminator, KeyDigest *digest) {
    std::uint8_t bytes[16];
    if (!hex(terminator, bytes))
        return false;
    digest->high = digest->low = 0;
    // Bytes 0 to 7 go to high and 8 to 15 to low, most significant first, the order hexOf writes
    // them in.
    for (int i = 0; i < 8; ++i) {
        digest->high = digest->high << 8 | bytes[i];
        digest->low = digest->low << 8 | bytes[8 + i];
    }
    return true;
}

bool SavedTextReader::key(char terminator, KeyDigester::Key *key) {
    std::uint8_t bytes[16];
    if (!hex(terminator, bytes))
        return false;
    std::copy(std::begin(bytes), std::end(bytes), key->begin());
    return true;
}

std::string hexOf(const KeyDigest &digest) {
    std::string text;
    appendHex(&text, digest.high);
    appendHex(&text, digest.low);
    return text;
}

std::string hexOf(const KeyDigester::Key &key) {
    std::string text;
    for (std::uint8_t byte : key) {
        text.push_back(kHexDigits[byte >> 4]);
        text.push_back(kHexDigits[byte & 0xf]);
    }
    return text;
}

void appendHexBytes(std::string *out, std::string_view bytes) {
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out->push_back(kHexDigits[byte >> 4]);
        out->push_back(kHexDigits[byte & 0xf]);
    }
}

bool readPlace(SavedTextReader &in, char terminator, sys::FileId *file, std::uint64_t *offset,
               SavedTextReader::Zeros leading) {
    // leading applies to all three numbers; a false return can leave earlier fields consumed.
    return in.number(' ', &file->device, leading) && in.number(' ', &file->inode, leading) &&
           in.number(terminator, offset, leading);
}

std::string fingerprintLines(std::string_view prefix, const ContentFingerprint &f) {
    std::string lines;
    lines.append(prefix).append("head " + std::to_string(f.headLength) + " " + hexOf(f.head) + "\n");
    lines.append(prefix).append("tail " + std::to_string(f.tailLength) + " " + hexOf(f.tail) + "\n");
    return lines;
}

bool readFingerprint(SavedTextReader &in, std::string_view prefix, std::uint64_t offset, ContentFingerprint *f) {
    if (!in.literal(prefix) || !in.literal("head ") || !in.number32(' ', &f->headLength) ||
        !in.digest('\n', &f->head) || !in.literal(prefix) || !in.literal("tail ") ||
        !in.number32(' ', &f->tailLength) || !in.digest('\n', &f->tail))
        return false;
    // Matches how a fingerprint is taken: offset 10000 needs tail 4096 and head 1 to 4096; offset
    // 100 needs tail 100 and head 1 to 100; only offset 0 allows an empty head.
    const std::uint64_t covered = std::min(offset, kFingerprintBytes);
    return f->headLength <= covered && (f->headLength > 0 || offset == 0) && f->tailLength == covered;
}

}  // namespace vrex
