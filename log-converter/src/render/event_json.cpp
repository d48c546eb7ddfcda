#include "render/event_json.h"

#include "base/byte_words.h"

#include "identity/event_identity.h"
#include "identity/event_reading.h"
#include "base/event_text.h"
#include "base/key_digest.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrex {

namespace {

constexpr char kHex[] = "0123456789abcdef";

char *writeUnicodeEscape(char *at, std::uint32_t code) {
    at[0] = '\\';
    at[1] = 'u';
    at[2] = kHex[(code >> 12) & 15];
    at[3] = kHex[(code >> 8) & 15];
    at[4] = kHex[(code >> 4) & 15];
    at[5] = kHex[code & 15];
    return at + 6;
}

void digits(char *at, std::int64_t value, int count) {
    for (int i = count - 1; i >= 0; --i, value /= 10)
        at[i] = static_cast<char>('0' + value % 10);
}

// True when c is written as it is in a JSON string and starts no UTF-8
// sequence: printable ASCII (0x20 to 0x7e) other than the quote and the
// backslash.
inline bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// True when each of the eight bytes of w is plainByte.
inline bool plainValue(std::uint64_t w) {
    using namespace words;
    return (anyHigh(w) | anyBelow(w, 0x20) | anyEqual(w, 0x7f) | anyEqual(w, '"') | anyEqual(w, '\\')) == 0;
}
// True when each of the eight bytes at p is plainByte.
inline bool plainWord(const char *p) { return plainValue(words::load(p)); }

#if defined(__SSE2__)
// A bit for each of the 16 bytes of v that is not plainByte. Compared as
// signed bytes, those from 0x80 up are below 0x20 too.
inline unsigned specialBits(__m128i v) {
    const __m128i low = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, marks)));
}
inline __m128i load16(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
#endif

// True when each of the size bytes at p, fewer than 16, is plainByte: two
// loads of one width that overlap where size is not twice the width, tested
// as one word (blanks fill a word that two short loads leave half empty).
inline bool allPlainShort(const char *p, std::size_t size) {
    std::uint64_t w;
    if (size >= 8)
        return plainWord(p) && plainWord(p + size - 8);
    if (size >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + size - 4, 4);
        w = a | static_cast<std::uint64_t>(b) << 32;
    } else if (size >= 2) {
        std::uint16_t a, b;
        std::memcpy(&a, p, 2);
        std::memcpy(&b, p + size - 2, 2);
        w = a | static_cast<std::uint64_t>(b) << 16 | 0x2020202000000000ULL;
    } else {
        return size == 0 || plainByte(static_cast<unsigned char>(*p));
    }
    return plainValue(w);
}

// How many of the size bytes at text are plainByte from the start: the run
// copied as it is before the next byte to escape or decode.
inline std::size_t plainRun(const char *text, std::size_t size) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (size >= 16) {
        for (; i + 16 <= size; i += 16)
            if (const unsigned found = specialBits(load16(text + i)))
                return i + static_cast<std::size_t>(__builtin_ctz(found));
        if (i == size)
            return size;
        // The last 16 bytes, shifted so that bit 0 stands for byte i.
        const unsigned found = specialBits(load16(text + size - 16)) >> (16 - (size - i));
        return found ? i + static_cast<std::size_t>(__builtin_ctz(found)) : size;
    }
#endif
    while (i + 8 <= size && plainWord(text + i))
        i += 8;
    while (i < size && plainByte(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// Copies size bytes, fewer than 16, in two moves of one width at most.
inline void copyShort(char *to, const char *from, std::size_t size) {
    if (size >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size >= 2) {
        std::memcpy(to, from, 2);
        std::memcpy(to + size - 2, from + size - 2, 2);
    } else if (size == 1) {
        *to = *from;
    }
}

// Writes the character of text at i, whose first byte is not plainByte, as
// the JSON string holds it (at most six bytes); *used is how many bytes of
// text it took.
inline char *writeSpecial(char *at, std::string_view text, std::size_t i, std::size_t *used) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char c = bytes[i];
    *used = 1;
    if (c >= 0x80) {
        std::uint32_t code;
        const std::size_t length = sys::decodeUtf8(bytes + i, bytes + text.size(), code);
        if (length > 0) {
            *used = length;
            if (sys::mustEscape(code))
                return writeUnicodeEscape(at, code);
            std::memcpy(at, bytes + i, length);
            return at + length;
        }
    }
    if (c == '"') {
        at[0] = '\\';
        at[1] = '"';
        return at + 2;
    }
    if (c == '\\' || c >= 0x80) {
        // "\xHH" as text: the JSON string holds a backslash, written "\\".
        at[0] = '\\';
        at[1] = '\\';
        at[2] = 'x';
        at[3] = kHex[c >> 4];
        at[4] = kHex[c & 15];
        return at + 5;
    }
    return writeUnicodeEscape(at, c);
}

}  // namespace

// Both copy the runs of plain bytes whole and write each other character as
// writeSpecial does.
char *writeJsonString(char *at, std::string_view text) {
    const char *s = text.data();
    const std::size_t size = text.size();
    *at++ = '"';
    std::size_t i = 0;
    for (;;) {
        std::size_t run;
#if defined(__SSE2__)
        // Sixteen bytes at a time, stored whole (the room for their escapes
        // holds them) and kept up to the first that is not plain.
        for (;;) {
            if (i + 16 > size) {
                const std::size_t left = size - i;
                if (size >= 16) {
                    // The last 16 bytes, shifted so that bit 0 stands for byte i.
                    const unsigned found = specialBits(load16(s + size - 16)) >> (16 - left);
                    run = found ? static_cast<std::size_t>(__builtin_ctz(found)) : left;
                } else {
                    // Most short values (a command, an operation, a port)
                    // have nothing to escape.
                    run = allPlainShort(s + i, left) ? left : plainRun(s + i, left);
                }
                copyShort(at, s + i, run);
                break;
            }
            const __m128i v = load16(s + i);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
            if (const unsigned found = specialBits(v)) {
                run = static_cast<std::size_t>(__builtin_ctz(found));
                break;
            }
            at += 16;
            i += 16;
        }
#else
        run = plainRun(s + i, size - i);
        if (run > 0)
            std::memcpy(at, s + i, run);
#endif
        at += run;
        i += run;
        if (i >= size)
            break;
        std::size_t used;
        at = writeSpecial(at, text, i, &used);
        i += used;
    }
    *at++ = '"';
    return at;
}

void appendJsonString(std::string *out, std::string_view text) {
    out->push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = plainRun(text.data() + i, text.size() - i);
        out->append(text.data() + i, run);
        i += run;
        if (i < text.size()) {
            char special[6];
            std::size_t used;
            const char *end = writeSpecial(special, text, i, &used);
            out->append(special, static_cast<std::size_t>(end - special));
            i += used;
        }
    }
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
    constexpr std::string_view head = "{\"record\":\"", seqKey = ",\"seq\":", streamKey = ",\"stream\":\"";
    std::size_t at = head.size();
    while (at < record.size() && record[at] != ',')
        ++at;
    if (at >= record.size())
        at = record.empty() ? 0 : record.size() - 1;  // a record of its kind alone: before the closing brace
    char number[20];
    const std::size_t digitCount =
        static_cast<std::size_t>(std::to_chars(number, number + sizeof number, seq).ptr - number);
    // Sized once and filled in place: this runs for every record written.
    out->resize(record.size() + seqKey.size() + digitCount + streamKey.size() + stream.size() + 1);
    char *p = out->data();
    const auto put = [&p](const char *text, std::size_t size) {
        std::memcpy(p, text, size);
        p += size;
    };
    put(record.data(), at);
    put(seqKey.data(), seqKey.size());
    put(number, digitCount);
    put(streamKey.data(), streamKey.size());
    put(stream.data(), stream.size());
    *p++ = '"';
    put(record.data() + at, record.size() - at);
}

}  // namespace vrex
