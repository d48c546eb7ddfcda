// Reading the kernel's own fields of an audit record: its type, an access
// record's path, the raw time and its parts, and the word of its status.
// Each looks only where a field starts (AuditRecord::findField).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrex {

class AuditRecord;

namespace fields {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The value of the first "type=" field: up to the next space or the end of
// the line.
bool typeValue(AuditRecord &record, std::string_view &type);
// The object path of an access record: the first "name=" field, quoted up
// to the closing quote, or bare up to the next space.
std::string_view avcPath(AuditRecord &record, bool *quoted);
// The leading number of text; *used is how many bytes it took.
bool parseSeconds(std::string_view text, int64_t &value, size_t *used);
// The raw time of the "msg=audit(<time>:<serial>)" field: from after
// "audit(" to the first colon, or to the first closing parenthesis when there
// is no colon.
std::string_view rawTimestamp(AuditRecord &record);
// The same, of the "msg=" field that starts at msg (npos: none).
std::string_view rawTimestampAt(std::string_view line, size_t msg);
// The word after "avc:" (start is just past it): blanks and tabs skipped,
// up to the next blank, tab or colon.
std::string_view statusWord(std::string_view line, size_t start);
// The millisecond of a raw audit time: its first three decimals ("1.1" is
// 100), or the last three digits of a time given in milliseconds.
int millisecondOf(std::string_view raw);

}  // namespace fields

}  // namespace vrex
