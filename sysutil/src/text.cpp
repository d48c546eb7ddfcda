#include "sysutil/text.h"

namespace vrex::sys {

size_t decodeUtf8(const unsigned char *p, const unsigned char *end, uint32_t &cp) {
    unsigned char c = *p;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t extra;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;  // continuation byte, C0/C1 or F5..FF as a lead byte
    }
    if (static_cast<size_t>(end - p) <= extra)
        return 0;
    for (size_t i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return extra + 1;
}

void appendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    size_t extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
    static constexpr unsigned char kLead[4] = {0, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(kLead[extra] | (cp >> (6 * extra)));
    for (size_t i = extra; i-- > 0;)
        out += static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F));
}

bool isValidUtf8(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        uint32_t cp;
        size_t n = decodeUtf8(p, end, cp);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string &out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

void appendUnicodeEscape(std::string &out, uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(cp >> shift) & 0xF];
}

// Appends the escaped form of the character (or invalid byte) at p, one that
// the style does not write as it is; returns how many bytes it took.
size_t appendOneEscaped(std::string &out, const unsigned char *p, const unsigned char *end, const EscapeStyle &style) {
    const unsigned char c = *p;
    uint32_t cp = c;
    const size_t n = c < 0x80 ? 1 : decodeUtf8(p, end, cp);
    if (n == 0) {
        appendHexByte(out, c);
        return 1;
    }
    if (n > 1 && !mustEscape(cp)) {
        out.append(reinterpret_cast<const char *>(p), n);
    } else if (style.form() == EscapeForm::Hex) {
        for (size_t i = 0; i < n; ++i)
            appendHexByte(out, p[i]);
    } else if (cp >= 0x80) {
        appendUnicodeEscape(out, cp);
    } else if (c == '\n' || c == '\t' || c == '\r') {
        out += '\\';
        out += c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
    } else if (mustEscape(c)) {
        appendHexByte(out, c);
    } else {
        out += '\\';
        out += static_cast<char>(c);
    }
    return n;
}

// Where the run that starts at p and that the style copies as it is (plain
// ASCII and valid UTF-8 past it that mustEscape does not take) ends.
const unsigned char *plainRunEnd(const unsigned char *p, const unsigned char *end, const EscapeStyle &style) {
    while (p < end) {
        if (style.isPlain(*p)) {
            ++p;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = *p < 0x80 ? 0 : decodeUtf8(p, end, cp);
        if (n == 0 || mustEscape(cp))
            break;
        p += n;
    }
    return p;
}

// The escaped form, for escapedAscii, of the character (or invalid byte) at
// p, which is not printable ASCII other than the backslash.
size_t appendOneAscii(std::string &out, const unsigned char *p, const unsigned char *end) {
    uint32_t cp = *p;
    const size_t n = *p < 0x80 ? 1 : decodeUtf8(p, end, cp);
    if (n == 0) {
        appendHexByte(out, *p);
        return 1;
    }
    if (cp == '\\') {
        out += "\\\\";
    } else if (cp > 0xFFFF) {
        out += "\\U";
        for (int shift = 28; shift >= 0; shift -= 4)
            out += kHex[(cp >> shift) & 0xF];
    } else {
        appendUnicodeEscape(out, cp);
    }
    return n;
}

bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// `text` written piece by piece (a plain byte as it is, anything else by
// `appendOne`), cut between two pieces so that it holds at most `limit`
// bytes, with "..." after when anything was cut.
template <typename Plain, typename AppendOne>
std::string cutEscaped(std::string_view text, size_t limit, Plain plain, AppendOne appendOne) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    std::string out;
    std::string piece;
    while (p < end) {
        piece.clear();
        size_t n = 1;
        if (plain(*p))
            piece += static_cast<char>(*p);
        else
            n = appendOne(piece, p, end);
        if (out.size() + piece.size() > limit)
            return out + "...";
        out += piece;
        p += n;
    }
    return out;
}

}  // namespace

void appendEscaped(std::string &out, std::string_view text, const EscapeStyle &style) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        // Runs written as they are go at once: paths and values are mostly that.
        const auto *run = plainRunEnd(p, end, style);
        out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(run - p));
        p = run;
        if (p < end)
            p += appendOneEscaped(out, p, end, style);
    }
}

std::string escaped(std::string_view text, const EscapeStyle &style) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text, style);
    return out;
}

bool escapesNothing(std::string_view text, const EscapeStyle &style) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    return plainRunEnd(p, p + text.size(), style) == p + text.size();
}

std::string escapedPrefix(std::string_view text, size_t limit) {
    return cutEscaped(
        text, limit, [](unsigned char c) { return kQuotedText.isPlain(c); },
        [](std::string &out, const unsigned char *p, const unsigned char *end) {
            return appendOneEscaped(out, p, end, kQuotedText);
        });
}

void appendEscapedAscii(std::string &out, std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        if (isPrintableAscii(*p))
            out += static_cast<char>(*p++);
        else
            p += appendOneAscii(out, p, end);
    }
}

std::string escapedAscii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedAscii(out, text);
    return out;
}

std::string escapedAsciiPrefix(std::string_view text, size_t limit) {
    return cutEscaped(text, limit, isPrintableAscii, appendOneAscii);
}

}  // namespace vrex::sys
