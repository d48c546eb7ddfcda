// The pieces the readings of a written line share: the text and the JSON
// reader both take a container's bytes from "\xHH" text and a kind from its
// name, and the JSON reader and the report's own reader a count and a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex::reading {

int hexDigit(char c);
// Undoes appendEscaped; false when text holds a backslash it does not write.
bool unescape(std::string_view text, std::string *out);
// The kind whose name (eventName's, statusName's) is text, 0 when none is.
int eventTypeOf(std::string_view text);
int statusTypeOf(std::string_view text);
// A count as this program writes it (digits, no leading zero, 64 bits).
bool countOf(std::string_view text, std::uint64_t *count);
// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t *year, int *month, int *day);
// "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC, to its second.
bool rfc3339Second(std::string_view text, std::int64_t *result);

}  // namespace vrex::reading
