#include "event_text.h"

#include <algorithm>
#include <cstdint>

namespace vrex {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (left < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(byte(i)))
            return 0;
    return length;
}

namespace {

// Valid characters that deceive the eye on a terminal: the C1 controls
// U+0080 to U+009F (CSI among them), the line and paragraph separators
// U+2028 and U+2029 (some viewers end a line there) and the bidirectional
// embeddings, overrides and isolates U+202A to U+202E and U+2066 to U+2069,
// which show a name as another. length is the sequence's, from
// utf8SequenceLength.
bool deceives(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 2)
        return byte(0) == 0xc2 && byte(1) <= 0x9f;
    if (length != 3 || byte(0) != 0xe2)
        return false;
    return (byte(1) == 0x80 && byte(2) >= 0xa8 && byte(2) <= 0xae) ||
           (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9);
}

void appendHex(std::string *out, unsigned char c) {
    constexpr char digits[] = "0123456789abcdef";
    const char text[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
    out->append(text, 4);
}

}  // namespace

namespace {

// Where the first byte at or after from that must be escaped is, npos when
// none; *length: how many bytes from there are escaped together (those of
// one character). Separators: "," and "\" are escaped too.
template <bool Separators>
std::size_t nextToEscape(std::string_view text, std::size_t from, std::size_t *length) {
    for (std::size_t i = from; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f || (Separators && (c == ',' || c == '\\'))) {
                *length = 1;
                return i;
            }
            ++i;
            continue;
        }
        const std::size_t sequence = utf8SequenceLength(text, i);
        if (sequence > 0 && !deceives(text, i, sequence)) {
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

}  // namespace vrex
