// Putting untrusted bytes into one line of a log: a value must not add a
// field (","), end the line, or reach an administrator's terminal as a
// control sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

// The characters the daemon never writes as they are, in either format of
// the event log or in its diagnostic log: the C0 controls and DEL, the C1
// controls U+0080 to U+009F (CSI among them), the line and paragraph
// separators U+2028 and U+2029 (some viewers end a line there), and the
// bidirectional embeddings, overrides and isolates U+202A to U+202E and
// U+2066 to U+2069, which show a name as another. Every escaping writer of
// the daemon asks this one question.
constexpr bool mustEscape(std::uint32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f) ||
           (codePoint >= 0x2028 && codePoint <= 0x202e) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

// Length (1 to 4) of the valid UTF-8 sequence that starts at text[at], its
// code point into *codePoint; 0 when none starts there (a stray
// continuation byte, a sequence cut short, overlong forms, surrogates and
// code points past U+10FFFF are not valid). at < text.size().
std::size_t decodeUtf8(std::string_view text, std::size_t at, std::uint32_t *codePoint);

// Appends the UTF-8 form of codePoint, which is at most U+10FFFF and not a
// surrogate.
void appendUtf8(std::string *out, std::uint32_t codePoint);

// Appends text to *out with ",", "\", every byte that is not part of valid
// UTF-8 and each byte of a character of mustEscape (the bytes 0x00 to 0x1f
// and 0x7f, the C1 controls, U+2028 and U+2029, the bidirectional controls)
// written as "\xHH" (two lower-case hexadecimal digits).
// Text holding none of them is appended unchanged.
void appendEscaped(std::string *out, std::string_view text);

std::string escaped(std::string_view text);

// The same for text a person reads in a diagnostic message, which quotes
// values already escaped: "," and "\" are kept as they are.
void appendReadable(std::string *out, std::string_view text);
// The text has nothing appendReadable would escape.
bool readsAsWritten(std::string_view text);

// The form of the event log's stream id: 32 lower-case hexadecimal digits.
// The one definition for the record place's writer and reader and the seal.
bool isStreamId(std::string_view text);

}  // namespace vrex
