// Checks on text handed in by callers, and the quoting of text for lines
// that must stay one line whatever they hold: what the store, the tool and
// the core library print of an id, a path or a value read from a file goes
// through escaped(), so that it cannot end a line, move the cursor or turn
// the text that follows around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrex::sys {

// The length (1 to 4) of the strict UTF-8 sequence that starts at `p`, with
// its code point in `cp`; 0 when no valid sequence starts there. Strict: no
// overlong forms, no surrogates, nothing above U+10FFFF. `p` < `end`.
size_t decodeUtf8(const unsigned char *p, const unsigned char *end, uint32_t &cp);

// Appends the UTF-8 form of `cp` (at most U+10FFFF, not a surrogate): the
// inverse of decodeUtf8, for a character read from an escape.
void appendUtf8(std::string &out, uint32_t cp);

// Strict UTF-8 (see decodeUtf8).
bool isValidUtf8(std::string_view text);

// True for the C0 and C1 control characters and DEL.
inline bool isControlCodePoint(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The characters never written as they are in text a person or a parser
// reads: the C0 controls and DEL, the C1 controls U+0080 to U+009F, the line
// and paragraph separators U+2028 and U+2029 (some viewers end a line there),
// and the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069), which show a name on a terminal as another.
// appendEscaped asks this one question.
constexpr bool mustEscape(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Those of mustEscape past ASCII, the ones written as \uHHHH. The reader
// takes this escape for these alone.
constexpr bool isUnicodeEscaped(uint32_t cp) { return cp >= 0x80 && mustEscape(cp); }

// The value of a lower-case hexadecimal digit, -1 for any other byte: the
// digests, keys and escapes this system writes are lower case, and a reader
// takes them only as written.
constexpr int lowerHexDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// How appendEscaped writes a character it escapes.
enum class EscapeForm : uint8_t {
    // The characters asked for besides mustEscape's with a backslash before
    // them (\" and \\); newline, tab and carriage return as \n, \t and \r;
    // the other characters of mustEscape in ASCII and bytes that are not part
    // of valid UTF-8 as \xHH; those past ASCII as \uHHHH.
    Named,
    // Every byte of what is escaped as \xHH, each byte of a character on its
    // own: for lines whose readers undo \xHH and nothing else.
    Hex,
};

// What appendEscaped escapes, and how: the characters of mustEscape, bytes
// that are not part of valid UTF-8, and the ASCII characters of `also`
// (those that would end a quoted value or a field where the text goes).
class EscapeStyle {
public:
    constexpr EscapeStyle(EscapeForm form, std::string_view also) : form_(form) {
        for (char c : also) {
            const auto byte = static_cast<unsigned char>(c);
            also_[byte >> 6 & 1] |= uint64_t{1} << (byte & 63);
        }
    }
    constexpr EscapeForm form() const { return form_; }
    // True when the byte is ASCII written as it is.
    constexpr bool isPlain(unsigned char c) const {
        return c < 0x80 && !mustEscape(c) && (also_[c >> 6] >> (c & 63) & 1) == 0;
    }

private:
    EscapeForm form_;
    uint64_t also_[2] = {0, 0};
};

// For a quoted value: '"' and '\' escaped too.
inline constexpr EscapeStyle kQuotedText{EscapeForm::Named, "\"\\"};
// For text that is escaped already where it quotes anything (a reason
// another component reported) and must still not end a line: quotes and
// backslashes stay.
inline constexpr EscapeStyle kOneLineText{EscapeForm::Named, ""};

// Appends `text` with what `style` escapes escaped, everything else (valid
// UTF-8 included) copied as it is. Two different texts never give the same
// result.
void appendEscaped(std::string &out, std::string_view text, const EscapeStyle &style = kQuotedText);

// `text` escaped as by appendEscaped.
std::string escaped(std::string_view text, const EscapeStyle &style = kQuotedText);

// True when appendEscaped would copy `text` as it is.
bool escapesNothing(std::string_view text, const EscapeStyle &style);

// `text` escaped as by appendEscaped, cut to at most `limit` bytes between
// two escaped characters, with "..." after when anything was cut: for a
// value that may be of any length, so that it cannot flood a log.
std::string escapedPrefix(std::string_view text, size_t limit);

// Appends `text` for a person to read where a look-alike would deceive (a
// container's name in a table): printable ASCII as it is, '\\' as \\, every
// other character as \uHHHH (\UHHHHHHHH past U+FFFF) and each byte that is
// not part of valid UTF-8 as \xHH. Two different texts never read the same.
void appendEscapedAscii(std::string &out, std::string_view text);
std::string escapedAscii(std::string_view text);
// The same cut to at most `limit` bytes, as escapedPrefix cuts.
std::string escapedAsciiPrefix(std::string_view text, size_t limit);

// `text` kept on one line (kOneLineText).
inline void appendOneLine(std::string &out, std::string_view text) { appendEscaped(out, text, kOneLineText); }
inline std::string oneLine(std::string_view text) { return escaped(text, kOneLineText); }

}  // namespace vrex::sys
