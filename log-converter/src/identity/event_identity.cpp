#include "identity/event_identity.h"

#include "identity/event_reading.h"
#include "base/byte_words.h"
#include "base/sse2.h"
#include "sysutil/text.h"

#include <cstring>
#include <ctime>
#include <utility>

namespace vrex {

namespace {

constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kDay = 86400;

bool isLeap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(std::int64_t year, int month) {
    constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The year (proleptic Gregorian) of a second since the epoch.
std::int64_t yearOf(std::int64_t second) {
    std::int64_t year = 0;
    int month = 0, day = 0;
    reading::civilFromDays(second / kDay - (second % kDay < 0 ? 1 : 0), &year, &month, &day);
    return year;
}

// Two decimal digits, then what must follow them (0: nothing).
bool twoDigits(std::string_view text, std::size_t at, int *value) {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9')
        return false;
    *value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

}  // namespace

namespace reading {

int hexDigit(char c) { return sys::lowerHexDigit(c); }

void civilFromDays(std::int64_t days, std::int64_t *year, int *month, int *day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yearOfEra + era * 400 + (*month <= 2);
}

// Undoes appendEscaped: "\xHH" (lower-case) is the byte HH; any other
// backslash is not something it writes.
bool unescape(std::string_view text, std::string *out) {
    out->clear();
    // The text between escapes is taken whole: most values hold none.
    for (std::size_t i = 0;;) {
        const std::size_t slash = text.find('\\', i);
        out->append(text.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
        if (slash == std::string_view::npos)
            return true;
        if (slash + 3 >= text.size() || text[slash + 1] != 'x')
            return false;
        const int high = hexDigit(text[slash + 2]), low = hexDigit(text[slash + 3]);
        if (high < 0 || low < 0)
            return false;
        out->push_back(static_cast<char>(high << 4 | low));
        i = slash + 4;
    }
}

// The kinds by their names (eventName's and statusName's), 0 for a name
// that is none: compared directly, without a walk over the names.
int eventTypeOf(std::string_view text) {
    return text == "exectl" ? 1 : text == "filectl" ? 2 : text == "netctl" ? 3 : 0;
}
int statusTypeOf(std::string_view text) { return text == "enforcing" ? 1 : text == "permissive" ? 2 : 0; }

// A count as this program writes it: decimal digits without a leading
// zero, that fit in 64 bits.
bool countOf(std::string_view text, std::uint64_t *count) {
    if (text.empty() || (text[0] == '0' && text.size() > 1))
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10)
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *count = value;
    return true;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC, to its second.
bool rfc3339Second(std::string_view text, std::int64_t *result) {
    int century = 0, yy = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms1 = 0, ms2 = 0;
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z' || !twoDigits(text, 0, &century) ||
        !twoDigits(text, 2, &yy) || !twoDigits(text, 5, &month) || !twoDigits(text, 8, &day) ||
        !twoDigits(text, 11, &hour) || !twoDigits(text, 14, &minute) || !twoDigits(text, 17, &second) ||
        !twoDigits(text, 20, &ms1) || !twoDigits(text, 21, &ms2))
        return false;
    const std::int64_t year = century * 100 + yy;
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59)
        return false;
    *result = daysFromCivil(year, month, day) * kDay + hour * 3600 + minute * 60 + second;
    return true;
}

}  // namespace reading

using reading::unescape;

namespace {

// The calendar fields of second in a zone utcOffset ahead of UTC; false
// when out of range.
bool localFields(std::int64_t second, std::int64_t utcOffset, struct tm *broken) {
    std::int64_t local = 0;
    if (__builtin_add_overflow(second, utcOffset, &local))
        return false;
    const time_t t = static_cast<time_t>(local);
    return gmtime_r(&t, broken) != nullptr;
}

// The second of a local time without a year, written utcOffset ahead of
// UTC, in the year (of three) that puts it nearest to nearSecond.
bool secondOf(int month, int day, int hour, int minute, int second, std::int64_t utcOffset, std::int64_t nearSecond,
              std::int64_t *result) {
    std::int64_t local = 0;
    if (__builtin_add_overflow(nearSecond, utcOffset, &local))
        return false;
    std::int64_t year = 0;
    if (local > -(std::int64_t{1} << 50) && local < (std::int64_t{1} << 50)) {
        year = yearOf(local);  // every line asks: no call into the C library
    } else {
        const time_t t = static_cast<time_t>(local);
        struct tm broken {};
        if (!gmtime_r(&t, &broken))
            return false;
        year = static_cast<std::int64_t>(broken.tm_year) + 1900;
    }
    const auto distance = [nearSecond](std::int64_t s) { return s > nearSecond ? s - nearSecond : nearSecond - s; };
    bool found = false;
    for (std::int64_t y = year - 1; y <= year + 1; ++y) {
        if (day > daysIn(y, month))
            continue;  // 29 February of a common year
        const std::int64_t candidate =
            daysFromCivil(y, month, day) * kDay + hour * 3600 + minute * 60 + second - utcOffset;
        if (!found || distance(candidate) < distance(*result))
            *result = candidate;
        found = true;
    }
    return found;
}

}  // namespace

namespace {

// The name of kind in names (kind 1 first); nullptr for an unknown one.
template <std::size_t N>
const char *nameIn(const char *const (&names)[N], int kind) {
    return kind >= 1 && static_cast<std::size_t>(kind) <= N ? names[kind - 1] : nullptr;
}

}  // namespace

const char *eventName(int eventType) {
    static constexpr const char *kNames[] = {"exectl", "filectl", "netctl"};
    return nameIn(kNames, eventType);
}

const char *statusName(int statusType) {
    static constexpr const char *kNames[] = {"enforcing", "permissive"};
    return nameIn(kNames, statusType);
}

EventIdentity identityOf(const ParsedRecord &result) {
    return {result.second, result.containerId, result.path, result.eventType, result.statusType};
}

std::int64_t localUtcOffset(std::int64_t second) {
    const time_t t = static_cast<time_t>(second);
    struct tm local {};
    if (!localtime_r(&t, &local))
        return 0;
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

bool appendLocalStamp(std::string *out, std::int64_t second, std::int64_t utcOffset) {
    struct tm broken {};
    if (!localFields(second, utcOffset, &broken))
        return false;
    // "Mmm DD HH:MM:SS": the separators in place, the month's name and the
    // two-digit fields written over the rest.
    char text[] = "Mmm DD HH:MM:SS";
    std::memcpy(text, kMonths[broken.tm_mon].data(), 3);
    const std::pair<std::size_t, int> fields[] = {
        {4, broken.tm_mday}, {7, broken.tm_hour}, {10, broken.tm_min}, {13, broken.tm_sec}};
    for (const auto &[at, value] : fields) {
        text[at] = static_cast<char>('0' + value / 10);
        text[at + 1] = static_cast<char>('0' + value % 10);
    }
    out->append(text, 15);
    return true;
}

namespace {

// secondOf for the last time asked again: the lines of a log share their
// second, zone and file time in long runs.
bool lastSecondOf(int month, int day, int hour, int minute, int second, std::int64_t utcOffset, std::int64_t nearSecond,
                  std::int64_t *result) {
    struct Asked {
        int month = 0, day = 0, hour = 0, minute = 0, second = 0;
        std::int64_t utcOffset = 0, nearSecond = 0;
        bool operator==(const Asked &) const = default;
    };
    thread_local Asked last;
    thread_local std::int64_t lastResult = 0;
    thread_local bool held = false;
    const Asked asked{month, day, hour, minute, second, utcOffset, nearSecond};
    if (held && asked == last) {
        *result = lastResult;
        return true;
    }
    if (!secondOf(month, day, hour, minute, second, utcOffset, nearSecond, result))
        return false;
    last = asked;
    lastResult = *result;
    held = true;
    return true;
}

}  // namespace

namespace {

// Where the value at p ends: the first ',' at or after p, or end; *escaped
// is set when a '\\' comes before it. Sixteen bytes at a time: most values
// (an id, a path) hold neither byte for dozens of bytes. The line (from
// line) is read, never past end.
const char *valueEnd(const char *line, const char *p, const char *end, bool *escaped) {
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(','), slash = _mm_set1_epi8('\\');
    for (;;) {
        unsigned found;
        const char *at = p;
        if (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            found = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, slash))));
        } else if (end - line >= 16 && p != end) {
            // The line's last 16 bytes, those before p left out.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16));
            found = static_cast<unsigned>(
                        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, slash)))) >>
                    (16 - (end - p));
        } else {
            break;
        }
        while (found) {
            const char *hit = at + __builtin_ctz(found);
            if (*hit == ',')
                return hit;
            *escaped = true;
            found &= found - 1;
        }
        if (end - p < 16)
            return end;
        p += 16;
    }
#endif
    for (; p != end && *p != ','; ++p)
        *escaped |= *p == '\\';
    return p;
}

// Takes "<literal><value>" up to the next comma (or the end) off the front
// of *rest, noting in *escaped whether the value holds a '\\'.
template <std::size_t N>
bool scanField(const char *line, std::string_view *rest, const char (&literal)[N], std::string_view *value,
               bool *escaped) {
    constexpr std::size_t n = N - 1;  // a fixed length: compared inline
    if (rest->size() < n || !words::sameBytes<n>(rest->data(), literal))
        return false;
    const char *from = rest->data() + n, *end = rest->data() + rest->size();
    const char *to = valueEnd(line, from, end, escaped);
    *value = std::string_view(from, static_cast<std::size_t>(to - from));
    *rest = std::string_view(to, static_cast<std::size_t>(end - to));
    return true;
}

// A text line's fields in place, the values as written (escaped); false
// when the line is not of the form. *escaped: whether the id or the path
// holds an escape. The second is read last, only of a line whose fields
// are; a line with the time of the line before (the same 15 bytes, read
// for the same zone and year) takes its second without reading it again.
bool readTextLine(std::string_view line, std::int64_t utcOffset, std::int64_t nearSecond, TextEventView *view,
                  bool *escaped) {
    struct Stamp {
        char text[16] = {};
        std::int64_t utcOffset = 0, nearSecond = 0, second = 0;
        bool held = false;
    };
    thread_local Stamp last;
    if (line.size() < 15)
        return false;
    const bool sameStamp = last.held && words::sameBytes<15>(line.data(), last.text) && last.utcOffset == utcOffset &&
                           last.nearSecond == nearSecond;
    // "Mmm DD HH:MM:SS", as strftime's "%b %d %H:%M:%S" writes it.
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!sameStamp) {
        for (int m = 0; m < 12 && month == 0; ++m)
            if (line[0] == kMonths[m][0] && line[1] == kMonths[m][1] && line[2] == kMonths[m][2])
                month = m + 1;
        if (month == 0 || line[3] != ' ' || line[6] != ' ' || line[9] != ':' || line[12] != ':' ||
            !twoDigits(line, 4, &day) || !twoDigits(line, 7, &hour) || !twoDigits(line, 10, &minute) ||
            !twoDigits(line, 13, &second) || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
            return false;
    }
    std::string_view rest = line.substr(15), event, status;
    bool ignored = false;
    *escaped = false;
    if (!scanField(line.data(), &rest, ",container_id=", &view->containerId, escaped) ||
        !scanField(line.data(), &rest, ",Event=", &event, &ignored) ||
        !scanField(line.data(), &rest, ",path=", &view->path, escaped) ||
        !scanField(line.data(), &rest, ",status=", &status, &ignored) || !rest.empty())
        return false;
    view->eventType = reading::eventTypeOf(event);
    view->statusType = reading::statusTypeOf(status);
    if (view->eventType == 0 || view->statusType == 0 || view->containerId.empty() || view->path.empty())
        return false;
    if (sameStamp) {
        view->second = last.second;
        return true;
    }
    if (!lastSecondOf(month, day, hour, minute, second, utcOffset, nearSecond, &view->second))
        return false;
    std::memcpy(last.text, line.data(), 15);
    last.utcOffset = utcOffset;
    last.nearSecond = nearSecond;
    last.second = view->second;
    last.held = true;
    return true;
}

}  // namespace

bool parseTextEvent(std::string_view line, std::int64_t utcOffset, std::int64_t nearSecond, EventIdentity *identity) {
    TextEventView view;
    bool escaped = false;
    if (!readTextLine(line, utcOffset, nearSecond, &view, &escaped))
        return false;
    identity->eventType = view.eventType;
    identity->statusType = view.statusType;
    identity->second = view.second;
    return unescape(view.containerId, &identity->containerId) && unescape(view.path, &identity->path);
}

bool viewTextEvent(std::string_view line, std::int64_t utcOffset, std::int64_t nearSecond, TextEventView *view) {
    bool escaped = false;
    return readTextLine(line, utcOffset, nearSecond, view, &escaped) && !escaped;
}

}  // namespace vrex
