#include "event_text.h"

#include <algorithm>
#include <cstdint>

namespace vrex {

namespace {

bool mustEscapeAscii(unsigned char c) { return c < 0x20 || c == 0x7f || c == ',' || c == '\\'; }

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
// U+0080 to U+009F (CSI among them) and the bidirectional embeddings,
// overrides and isolates U+202A to U+202E and U+2066 to U+2069, which
// show a name as another. length is the sequence's, from utf8SequenceLength.
bool deceives(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 2)
        return byte(0) == 0xc2 && byte(1) <= 0x9f;
    if (length != 3 || byte(0) != 0xe2)
        return false;
    return (byte(1) == 0x80 && byte(2) >= 0xaa && byte(2) <= 0xae) ||
           (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9);
}

void appendHex(std::string *out, unsigned char c) {
    constexpr char digits[] = "0123456789abcdef";
    const char text[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
    out->append(text, 4);
}

}  // namespace

void appendEscaped(std::string *out, std::string_view text) {
    std::size_t plainFrom = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && !mustEscapeAscii(c)) {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (c >= 0x80) {
            length = utf8SequenceLength(text, i);
            if (length > 0 && !deceives(text, i, length)) {
                i += length;
                continue;
            }
            length = std::max<std::size_t>(length, 1);
        }
        // Each byte on its own: the escape stays one-to-one.
        out->append(text.substr(plainFrom, i - plainFrom));
        for (std::size_t end = i + length; i < end; ++i)
            appendHex(out, static_cast<unsigned char>(text[i]));
        plainFrom = i;
    }
    out->append(text.substr(plainFrom));
}

std::string escaped(std::string_view text) {
    std::string out;
    appendEscaped(&out, text);
    return out;
}

}  // namespace vrex
