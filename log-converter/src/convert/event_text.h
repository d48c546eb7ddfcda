// Putting untrusted bytes into one line of a log: a value must not add a
// field (","), end the line, or reach an administrator's terminal as a
// control sequence.
#pragma once

#include <string>
#include <string_view>

namespace vrex {

// Appends text to *out with ",", "\", the bytes 0x00 to 0x1f and 0x7f, every
// byte that is not part of valid UTF-8, and each byte of the C1 controls
// (U+0080 to U+009F), of the line and paragraph separators U+2028 and U+2029
// and of the bidirectional controls U+202A to U+202E and U+2066 to U+2069
// written as "\xHH" (two lower-case hexadecimal digits).
// Text holding none of them is appended unchanged.
void appendEscaped(std::string *out, std::string_view text);

std::string escaped(std::string_view text);

// The same for text a person reads in a diagnostic message, which quotes
// values already escaped: "," and "\" are kept as they are.
void appendReadable(std::string *out, std::string_view text);
// The text has nothing appendReadable would escape.
bool readsAsWritten(std::string_view text);

// Length of the valid UTF-8 sequence of two or more bytes that starts at
// text[at], or 0 when there is none (overlong forms, surrogates and code
// points past U+10FFFF are not valid).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

}  // namespace vrex
