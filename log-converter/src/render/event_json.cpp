#include "render/event_json.h"

#include "base/byte_words.h"

#include "identity/event_identity.h"
#include "identity/event_reading.h"
#include "base/event_text.h"
#include "base/key_digest.h"

#include <algorithm>
#include <cstring>

namespace vrex {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string *out, std::uint32_t code) {
    const char text[6] = {'\\',           'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
                          kHex[code & 15]};
    out->append(text, 6);
}

void digits(char *at, std::int64_t value, int count) {
    for (int i = count - 1; i >= 0; --i, value /= 10)
        at[i] = static_cast<char>('0' + value % 10);
}

}  // namespace

namespace {

// True when none of the eight bytes at p is to be escaped in a JSON string
// or starts a UTF-8 sequence: each is printable ASCII (0x20 to 0x7e) other
// than the quote and the backslash.
inline bool plainWord(const char *p) {
    using namespace words;
    const std::uint64_t w = load(p);
    return (anyHigh(w) | anyBelow(w, 0x20) | anyEqual(w, 0x7f) | anyEqual(w, '"') | anyEqual(w, '\\')) == 0;
}

}  // namespace

void appendJsonString(std::string *out, std::string_view text) {
    out->push_back('"');
    std::size_t plainFrom = 0, i = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const auto flush = [&] { out->append(text.substr(plainFrom, i - plainFrom)); };
    while (i < text.size()) {
        // Eight bytes at a time while none is to be escaped or decoded.
        if (i + 8 <= text.size() && plainWord(text.data() + i)) {
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && !sys::mustEscape(c) && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::uint32_t code;
            const std::size_t length = sys::decodeUtf8(bytes + i, bytes + text.size(), code);
            if (length > 0) {
                if (!sys::mustEscape(code)) {
                    i += length;
                    continue;
                }
                flush();
                appendUnicodeEscape(out, code);
                i += length;
                plainFrom = i;
                continue;
            }
        }
        flush();
        if (c == '"') {
            out->append("\\\"");
        } else if (c == '\\' || c >= 0x80) {
            // "\xHH" as text: the JSON string holds a backslash, written "\\".
            const char hex[5] = {'\\', '\\', 'x', kHex[c >> 4], kHex[c & 15]};
            out->append(hex, 5);
        } else {
            appendUnicodeEscape(out, c);
        }
        plainFrom = ++i;
    }
    flush();
    out->push_back('"');
}

void appendContainerMembers(std::string *out, std::string_view name, std::string_view image, std::string_view pod,
                            std::string_view podNamespace) {
    const auto member = [out](std::string_view key, std::string_view value) {
        if (value.empty())
            return;
        out->append(key);
        appendJsonString(out, value);
    };
    member(",\"container_name\":", name);
    member(",\"image\":", image);
    member(",\"pod\":", pod);
    member(",\"namespace\":", podNamespace);
}

bool formatUtcSecond(char *text, std::int64_t second) {
    if (!hasRfc3339Form(second))
        return false;
    std::int64_t days = second / 86400, rest = second % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year;
    int month, day;
    reading::civilFromDays(days, &year, &month, &day);
    digits(text, year, 4);
    text[4] = '-';
    digits(text + 5, month, 2);
    text[7] = '-';
    digits(text + 8, day, 2);
    text[10] = 'T';
    digits(text + 11, rest / 3600, 2);
    text[13] = ':';
    digits(text + 14, rest / 60 % 60, 2);
    text[16] = ':';
    digits(text + 17, rest % 60, 2);
    return true;
}

bool appendRfc3339(std::string *out, std::int64_t second, int millisecond) {
    char text[24];
    if (!formatUtcSecond(text, second) || millisecond < 0 || millisecond > 999)
        return false;
    text[19] = '.';
    digits(text + 20, millisecond, 3);
    out->append(text, 23).push_back('Z');
    return true;
}

void appendRepeatsRecord(std::string *out, std::string_view hostJson, const std::string *containerId, int eventType,
                         int statusType, std::uint64_t count, std::int64_t fromMs, std::int64_t toMs) {
    const auto split = [](std::int64_t ms, std::int64_t *second) {
        *second = ms / 1000;
        int rest = static_cast<int>(ms % 1000);
        if (rest < 0) {
            rest += 1000;
            --*second;
        }
        return rest;
    };
    out->append("{\"record\":\"repeats\",\"host\":").append(hostJson).append(",\"container_id\":");
    if (containerId)
        appendJsonString(out, *containerId);
    else
        out->append("null");
    const char *event = eventName(eventType);
    const char *status = statusName(statusType);
    out->append(",\"event\":\"").append(event ? event : "").append("\",\"status\":\"");
    out->append(status ? status : "").append("\",\"count\":").append(std::to_string(count)).append(",\"from\":\"");
    std::int64_t second;
    int ms = split(fromMs, &second);
    appendRfc3339(out, second, ms);
    out->append("\",\"to\":\"");
    ms = split(toMs, &second);
    appendRfc3339(out, second, ms);
    out->append("\"}");
}

void placeRecord(std::string *out, std::string_view record, std::uint64_t seq, std::string_view stream) {
    // The kind is a plain name: the first comma ends the record key.
    constexpr std::string_view head = "{\"record\":\"";
    std::size_t at = record.find(',', head.size());
    if (at == std::string_view::npos)
        at = record.size() - 1;  // a record of its kind alone: before the closing brace
    out->assign(record.substr(0, at));
    char digits[24];
    char *end = digits + sizeof digits, *p = end;
    do
        *--p = static_cast<char>('0' + seq % 10);
    while (seq /= 10);
    out->append(",\"seq\":").append(p, static_cast<std::size_t>(end - p)).append(",\"stream\":\"");
    out->append(stream).push_back('"');
    out->append(record.substr(at));
}

}  // namespace vrex
