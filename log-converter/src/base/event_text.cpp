/*
 * Escapes bytes for one-line log output, with a small UTF-8 decoder and encoder. nextToEscape
 * finds the next hit: ASCII is checked byte by byte, and anything else goes through decodeUtf8.
 * appendEscapedBytes copies the plain runs between hits and writes each hit byte as \xHH. The
 * Separators flag decides whether "," and "\" count as hits. The event-log form escapes them and
 * the readable form keeps them; readsAsWritten runs the readable scan alone.
 */
#include "base/event_text.h"

#include <algorithm>

namespace vrex {

namespace {

// This is the 10xxxxxx form, the only one allowed for the second to fourth byte of a sequence.
bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

// Returns the length of the well-formed sequence at text[at] and stores its code point. It returns
// 0 and leaves *codePoint alone for a bad lead, a truncated sequence, an overlong form, a
// surrogate or anything past U+10FFFF. at must lie inside text. Example: for C3 A9, the lead gives
// 0x03, then 0x03 << 6 | 0x29 = 0xE9, length 2.
std::size_t decodeUtf8(std::string_view text, std::size_t at, std::uint32_t *codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    std::size_t length;
    std::uint32_t code;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
        if (lead == 0xe0)
            low = 0xa0;  // no overlong form
        else if (lead == 0xed)
            high = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
        if (lead == 0xf0)
            low = 0x90;  // no overlong form
        else if (lead == 0xf4)
            high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first, so byte(1) is never read past the end.
    if (text.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i)))
            return 0;
        code = code << 6 | (byte(i) & 0x3fu);
    }
    *codePoint = code;
    return length;
}

// Example: U+20AC is below 0x10000, so the lead is 0xE0 | 0x2, and shifts of 6 and 0 give 0x82 and
// 0xAC.
void appendUtf8(std::string *out, std::uint32_t codePoint) {
    char text[4];
    std::size_t length;
    if (codePoint < 0x80) {
        text[0] = static_cast<char>(codePoint);
        length = 1;
    } else if (codePoint < 0x800) {
        text[0] = static_cast<char>(0xc0 | codePoint >> 6);
        length = 2;
    } else if (codePoint < 0x10000) {
        text[0] = static_cast<char>(0xe0 | codePoint >> 12);
        length = 3;
    } else {
        text[0] = static_cast<char>(0xf0 | codePoint >> 18);
        length = 4;
    }
    for (std::size_t i = 1; i < length; ++i)
        text[i] = static_cast<char>(0x80 | (codePoint >> (6 * (length - 1 - i)) & 0x3f));
    out->append(text, length);
}

namespace {

void appendHex(std::string *out, unsigned char c) {
    constexpr char digits[] = "0123456789abcdef";
    const char text[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
    out->append(text, 4);
}

// Where the first byte at or after from that must be escaped is, npos when
// none; *length: how many bytes from there are escaped together (those of
// one character). Separators: "," and "\" are escaped too.
template <bool Separators>
std::size_t nextToEscape(std::string_view text, std::size_t from, std::size_t *length) {
    for (std::size_t i = from; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (mustEscape(c) || (Separators && (c == ',' || c == '\\'))) {
                *length = 1;
                return i;
            }
            ++i;
            continue;
        }
        std::uint32_t codePoint;
        const std::size_t sequence = decodeUtf8(text, i, &codePoint);
        if (sequence > 0 && !mustEscape(codePoint)) {
            i += sequence;
            continue;
        }
        *length = std::max<std::size_t>(sequence, 1);
        return i;
    }
    return std::string_view::npos;
}

template <bool Separators>
void appendEscapedBytes(std::string *out, std::string_view text) {
    // plainFrom marks the start of the run not yet copied. The last substr copies the tail, or the
    // whole text when there is no hit.
    std::size_t plainFrom = 0, length = 0;
    for (std::size_t i; (i = nextToEscape<Separators>(text, plainFrom, &length)) != std::string_view::npos;) {
        out->append(text.substr(plainFrom, i - plainFrom));
        // Each byte on its own: the escape stays one-to-one.
        for (std::size_t end = i + length; i < end; ++i)
            appendHex(out, static_cast<unsigned char>(text[i]));
        plainFrom = i;
    }
    out->append(text.substr(plainFrom));
}

}  // namespace

void appendEscaped(std::string *out, std::string_view text) { appendEscapedBytes<true>(out, text); }

bool readsAsWritten(std::string_view text) {
    std::size_t length = 0;
    return nextToEscape<false>(text, 0, &length) == std::string_view::npos;
}

void appendReadable(std::string *out, std::string_view text) { appendEscapedBytes<false>(out, text); }

std::string escaped(std::string_view text) {
    std::string out;
    appendEscaped(&out, text);
    return out;
}

bool isStreamId(std::string_view text) {
    // Upper-case hex digits are rejected.
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace vrex
