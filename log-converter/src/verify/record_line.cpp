#include "verify/record_line.h"

#include "base/event_text.h"
#include "seal/seal_mac.h"

#include <algorithm>
#include <cstring>

namespace vrex::record_line {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads a decimal number as the writer prints it (no sign, no leading zero
// unless it is 0) at *at. Returns nullptr or the reason it is none.
const char *readNumber(std::string_view line, std::size_t *at, std::uint64_t *value, bool zeroAllowed) {
    std::size_t i = *at;
    if (i >= line.size() || line[i] < '0' || line[i] > '9')
        return "not in the writer's form";
    if (line[i] == '0') {
        if (!zeroAllowed || (i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9'))
            return "not in the writer's form (a number 0 or with a leading zero)";
        *value = 0;
        *at = i + 1;
        return nullptr;
    }
    std::uint64_t v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(line[i] - '0');
        if (v > (kMaxSeq - digit) / 10)
            return "a number past 2^64-1";
        v = v * 10 + digit;
    }
    *value = v;
    *at = i;
    return nullptr;
}

bool literal(std::string_view line, std::size_t *at, std::string_view text) {
    if (line.substr(*at, text.size()) != text)
        return false;
    *at += text.size();
    return true;
}

// True when none of the eight bytes at p is a control byte (below 0x20 or
// 0x7f) or starts a UTF-8 sequence.
inline bool plainWord(const char *p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t below = (w - 0x20 * ones) & ~w & highs;
    const std::uint64_t x = w ^ (0x7f * ones);
    const std::uint64_t del = (x - ones) & ~x & highs;
    return ((w & highs) | below | del) == 0;
}

// The writer writes valid UTF-8 and escapes every character of mustEscape:
// a raw one is no text of the writer.
const char *checkText(std::string_view line) {
    std::size_t i = 0;
    const std::size_t n = line.size();
    const auto *bytes = reinterpret_cast<const unsigned char *>(line.data());
    while (i < n) {
        if (i + 8 <= n && plainWord(line.data() + i)) {
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                return "a control byte in it";
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        const std::size_t length = sys::decodeUtf8(bytes + i, bytes + n, code);
        if (length == 0)
            return "not valid UTF-8";
        if (sys::mustEscape(code))
            return "a character the writer escapes, unescaped";
        i += length;
    }
    return nullptr;
}

}  // namespace

// Reads the record's place and, for a seal, its whole line. Returns nullptr
// or why the line is no record of the log.
const char *parseRecord(std::string_view line, Parsed *p) {
    std::size_t at = 0;
    if (!literal(line, &at, "{\"record\":\""))
        return "not in the writer's form";
    if (literal(line, &at, "event\""))
        p->kind = Kind::Event;
    else if (literal(line, &at, "repeats\""))
        p->kind = Kind::Repeats;
    else if (literal(line, &at, "seal\""))
        p->kind = Kind::Seal;
    else
        return "not in the writer's form (no record type it writes)";
    if (!literal(line, &at, ",\"seq\":"))
        return "not in the writer's form";
    if (const char *why = readNumber(line, &at, &p->seq, false))
        return why;
    if (!literal(line, &at, ",\"stream\":\"") || line.size() < at + 33 ||
        !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(at),
                     line.begin() + static_cast<std::ptrdiff_t>(at + 32), isHexDigit) ||
        line[at + 32] != '"')
        return "not in the writer's form";
    p->stream = line.substr(at, 32);
    at += 33;
    if (p->kind != Kind::Seal) {
        if (at >= line.size() || (line[at] != ',' && line[at] != '}') || line.back() != '}')
            return "not in the writer's form";
        return checkText(line.substr(at));
    }
    if (!literal(line, &at, ",\"epoch\":"))
        return "not in the writer's form";
    if (const char *why = readNumber(line, &at, &p->epoch, false))
        return why;
    if (!literal(line, &at, ",\"records\":"))
        return "not in the writer's form";
    if (const char *why = readNumber(line, &at, &p->records, true))
        return why;
    if (!literal(line, &at, ",\"mac\":\""))
        return "not in the writer's form";
    p->macAt = at;
    if (line.size() != at + 2 * kSealMacSize + 2 || line.substr(at + 2 * kSealMacSize) != "\"}" ||
        !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(at),
                     line.begin() + static_cast<std::ptrdiff_t>(at + 2 * kSealMacSize), isHexDigit))
        return "not in the writer's form (a seal of another form)";
    p->mac = line.substr(at, 2 * kSealMacSize);
    return nullptr;
}

std::string_view hostOf(std::string_view line, const Parsed &p, std::size_t maxLength) {
    if (p.kind == Kind::Seal)
        return {};
    // Fields are found only where the writer puts them: right after the
    // stream (and an event's time, which holds no quote), never by a search
    // that could land inside another field's value.
    std::size_t at = static_cast<std::size_t>(p.stream.data() - line.data()) + p.stream.size() + 1;
    if (p.kind == Kind::Event) {
        if (!literal(line, &at, ",\"time\":\""))
            return {};
        const std::size_t close = line.find('"', at);
        if (close == std::string_view::npos)
            return {};
        at = close + 1;
    }
    if (!literal(line, &at, ",\"host\":\""))
        return {};
    for (std::size_t i = at; i < line.size(); ++i) {
        if (line[i] == '\\')
            ++i;
        else if (line[i] == '"')
            return line.substr(at, std::min(i - at, maxLength));
    }
    return {};
}

bool isLineFormat(std::string_view line) {
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto digits = [&line](std::size_t at) {
        return line[at] >= '0' && line[at] <= '9' && line[at + 1] >= '0' && line[at + 1] <= '9';
    };
    if (line.size() < 29 || line.substr(15, 14) != ",container_id=" || line[3] != ' ' || line[6] != ' ' ||
        line[9] != ':' || line[12] != ':' || !digits(4) || !digits(7) || !digits(10) || !digits(13))
        return false;
    for (std::size_t m = 0; m < kMonths.size(); m += 3)
        if (line.substr(0, 3) == kMonths.substr(m, 3))
            return true;
    return false;
}

}  // namespace vrex::record_line
