#include "record/record_fields.h"

#include "record/audit_record.h"
#include "record/text_search.h"

#include <cstdint>
#include <cstring>

namespace vrex::fields {

using text::findChar;
using text::npos;

// The value of the first "type=" field: up to the next space or the end of
// the line.
bool typeValue(AuditRecord &record, std::string_view &type) {
    std::string_view line = record.line();
    // The kernel's records start with their type: no call to find it.
    size_t at = line.starts_with("type=") ? 0 : record.findField("type=");
    if (at == npos)
        return false;
    size_t start = at + 5;
    size_t end = findChar(line, ' ', start);
    type = line.substr(start, end == npos ? npos : end - start);
    return true;
}

// The object path of an access record: the first "name=" field, quoted up
// to the closing quote, or bare up to the next space.
std::string_view avcPath(AuditRecord &record, bool *quoted) {
    *quoted = false;
    size_t at = record.findField("name=");
    if (at == npos)
        return {};
    std::string_view line = record.line();
    size_t start = at + 5;
    if (start < line.size() && line[start] == '"') {
        *quoted = true;
        size_t close = findChar(line, '"', start + 1);
        if (close == npos)
            return {};
        return line.substr(start + 1, close - start - 1);
    }
    size_t end = findChar(line, ' ', start);
    if (start >= line.size())
        return {};
    return line.substr(start, end == npos ? npos : end - start);
}

// The leading number of text; *used is how many bytes it took.
bool parseSeconds(std::string_view text, int64_t &value, size_t *used) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number so that the most negative value fits.
    // acc * 10 - d stays in range unless acc is below INT64_MIN / 10, or
    // equal to it with a last digit past INT64_MIN's (8).
    constexpr int64_t kLowest = INT64_MIN / 10;
    int64_t acc = 0;
    size_t digits = 0;
    // Eighteen digits or fewer cannot overflow: no test on each.
    while (digits < 18 && i < text.size() && text[i] >= '0' && text[i] <= '9') {
        acc = acc * 10 - (text[i] - '0');
        ++i;
        ++digits;
    }
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        int d = text[i] - '0';
        if (acc < kLowest || (acc == kLowest && d > 8))
            return false;
        acc = acc * 10 - d;
    }
    if (digits == 0)
        return false;
    if (!negative) {
        if (acc == INT64_MIN)
            return false;
        acc = -acc;
    }
    value = acc;
    *used = i;
    return true;
}

// The raw time of the "msg=audit(<time>:<serial>)" field: from after
// "audit(" to the first colon, or to the first closing parenthesis when there
// is no colon.
std::string_view rawTimestamp(AuditRecord &record) { return rawTimestampAt(record.line(), record.findField("msg=")); }

std::string_view rawTimestampAt(std::string_view line, size_t msg) {
    if (msg == npos || line.substr(msg + 4, 6) != "audit(")
        return {};
    size_t start = msg + 10;
    size_t end = findChar(line, ':', start);
    if (end == npos)
        end = findChar(line, ')', start);
    return end == npos ? std::string_view() : line.substr(start, end - start);
}

// The word after "avc:" (start is just past it): blanks and tabs skipped,
// up to the next blank, tab or colon.
std::string_view statusWord(std::string_view line, size_t start) {
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
        ++start;
    size_t end = start;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != ':')
        ++end;
    return line.substr(start, end - start);
}

// The millisecond of a raw audit time: its first three decimals ("1.1" is
// 100), or the last three digits of a time given in milliseconds.
namespace {

// True when the eight bytes at p are all decimal digits (each byte's high
// half 3, and adding 6 leaves it 3: no carry can pass between bytes then).
inline bool eightDigits(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr uint64_t kHigh = 0xf0f0f0f0f0f0f0f0ULL;
    return ((w & kHigh) | (((w + 0x0606060606060606ULL) & kHigh) >> 4)) == 0x3333333333333333ULL;
}

}  // namespace

int millisecondOf(std::string_view raw) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto digitsIn = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (!digit(raw[i]))
                return false;
        return true;
    };
    // What the kernel writes, told at once (the same answers as the rules
    // below): ten digits of seconds and three decimals, or thirteen digits
    // of milliseconds without a leading zero (more than 10000000000).
    if (raw.size() == 14 && raw[10] == '.' && eightDigits(raw.data()) && digitsIn(8, 10) && digitsIn(11, 14))
        return (raw[11] - '0') * 100 + (raw[12] - '0') * 10 + (raw[13] - '0');
    if (raw.size() == 13 && raw[0] != '0' && digitsIn(0, 13))
        return (raw[10] - '0') * 100 + (raw[11] - '0') * 10 + (raw[12] - '0');
    // The kernel's two forms, "<seconds>.<ms>" and 13 digits of
    // milliseconds, read straight; anything else as parseSeconds reads it.
    size_t digits = 0;
    while (digits < raw.size() && digits < 18 && raw[digits] >= '0' && raw[digits] <= '9')
        ++digits;
    if (digits > 0 && digits < 18 && (digits == raw.size() || raw[digits] < '0' || raw[digits] > '9')) {
        if (digits > 10) {
            // More than 10000000000 (the rule below) unless it is that
            // number itself with zeros in front.
            int64_t value = 0;
            for (size_t i = 0; i < digits; ++i)
                value = value * 10 + (raw[i] - '0');
            if (value > 10000000000LL)
                return static_cast<int>(value % 1000);
        }
        int ms = 0, scale = 100;
        if (digits < raw.size() && raw[digits] == '.')
            for (size_t i = digits + 1; i < raw.size() && scale > 0 && raw[i] >= '0' && raw[i] <= '9'; ++i, scale /= 10)
                ms += (raw[i] - '0') * scale;
        return ms;
    }
    int64_t value;
    size_t used;
    if (!parseSeconds(raw, value, &used))
        return 0;
    if (value > 10000000000LL)
        return static_cast<int>(value % 1000);
    int ms = 0, scale = 100;
    if (used < raw.size() && raw[used] == '.')
        for (size_t i = used + 1; i < raw.size() && scale > 0 && raw[i] >= '0' && raw[i] <= '9'; ++i, scale /= 10)
            ms += (raw[i] - '0') * scale;
    return ms;
}

}  // namespace vrex::fields
