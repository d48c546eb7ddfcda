// Putting untrusted bytes into one line of a log: a value must not add a
// field (","), end the line, or reach an administrator's terminal as a
// control sequence. The escaping itself is the system layer's
// (sysutil/text.h); here are the two styles the daemon writes.
#pragma once

#include <string>
#include <string_view>

#include "sysutil/text.h"

namespace vrex {

// The event log's: ",", "\", every byte that is not part of valid UTF-8 and
// each byte of a character of sys::mustEscape written as "\xHH" (two
// lower-case hexadecimal digits). Text holding none of them is unchanged.
inline constexpr sys::EscapeStyle kEventText{sys::EscapeForm::Hex, ",\\"};
// For text a person reads in a diagnostic message, which quotes values
// already escaped: "," and "\" are kept as they are.
inline constexpr sys::EscapeStyle kReadableText{sys::EscapeForm::Hex, ""};

inline void appendEscaped(std::string *out, std::string_view text) { sys::appendEscaped(*out, text, kEventText); }
inline std::string escaped(std::string_view text) { return sys::escaped(text, kEventText); }

inline void appendReadable(std::string *out, std::string_view text) { sys::appendEscaped(*out, text, kReadableText); }
inline std::string readable(std::string_view text) { return sys::escaped(text, kReadableText); }
// The text has nothing appendReadable would escape.
inline bool readsAsWritten(std::string_view text) { return sys::escapesNothing(text, kReadableText); }

}  // namespace vrex
