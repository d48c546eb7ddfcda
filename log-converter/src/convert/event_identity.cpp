#include "convert/event_identity.h"

#include "base/event_text.h"
#include "convert/event_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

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

// Two decimal digits, then what must follow them (0: nothing).
bool twoDigits(std::string_view text, std::size_t at, int *value) {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9')
        return false;
    *value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

int hexDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// Undoes appendEscaped: "\xHH" (lower-case) is the byte HH; any other
// backslash is not something it writes.
bool unescape(std::string_view text, std::string *out) {
    out->clear();
    out->reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x')
            return false;
        const int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
        if (high < 0 || low < 0)
            return false;
        out->push_back(static_cast<char>(high << 4 | low));
        i += 3;
    }
    return true;
}

// The kind whose name is text, 0 when none is.
int kindNamed(std::string_view text, const char *(*nameOf)(int)) {
    for (int kind = 1; nameOf(kind); ++kind)
        if (text == nameOf(kind))
            return kind;
    return 0;
}

// Takes "<literal><value>" up to the next comma (or the end) off the front
// of *rest.
bool field(std::string_view *rest, std::string_view literal, std::string_view *value) {
    if (rest->substr(0, literal.size()) != literal)
        return false;
    rest->remove_prefix(literal.size());
    const std::size_t comma = rest->find(',');
    *value = rest->substr(0, comma);
    rest->remove_prefix(comma == std::string_view::npos ? rest->size() : comma);
    return true;
}

// The second of a local time without a year, written utcOffset ahead of
// UTC, in the year (of three) that puts it nearest to nearSecond.
bool secondOf(int month, int day, int hour, int minute, int second, std::int64_t utcOffset, std::int64_t nearSecond,
              std::int64_t *result) {
    std::int64_t local = 0;
    if (__builtin_add_overflow(nearSecond, utcOffset, &local))
        return false;
    const time_t t = static_cast<time_t>(local);
    struct tm broken {};
    if (!gmtime_r(&t, &broken))
        return false;
    const std::int64_t year = static_cast<std::int64_t>(broken.tm_year) + 1900;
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

// What a JSON event line says, as far as the replay asks, whichever reader
// read it: how each key that counts was given and its value. The container
// id and the path hold the bytes their "\xHH" text stands for (unescaped
// says whether it was such text); the other strings are as JSON gives them.
// The keys after Stream are the details the report reads (EventDetails).
enum Key {
    Record, Time, Id, Event, Status, Path, Count, Seq, Stream,
    Operation, Pid, Comm, Exe, RemoteAddr, RemotePort, ContainerName, Image, Pod, Namespace, From, To,
    Keys
};
constexpr std::string_view kKeyNames[Keys] = {
    "record",  "time", "container_id", "event", "status",      "path",          "count", "seq", "stream",
    "operation", "pid", "comm", "exe", "remote_addr", "remote_port", "container_name", "image", "pod", "namespace",
    "from", "to"};
// The strings that hold a container's bytes as "\xHH" text.
constexpr bool holdsBytes(int k) { return k == Id || k == Path || (k >= Operation && k <= Namespace && k != Pid); }

struct JsonFields {
    enum class Kind : unsigned char { Absent, String, Null, Number };
    Kind kind[Keys] = {};
    bool unescaped[Keys] = {};
    std::string value[Keys];
    std::uint64_t count = 0;
    std::uint64_t seq = 0;
    std::uint64_t pid = 0;
    std::vector<std::string> otherKeys;  // the library's reading only

    void reset() {
        for (int k = 0; k < Keys; ++k)
            kind[k] = Kind::Absent;
    }
    bool isString(int k) const { return kind[k] == Kind::String; }
};

// The details the fields give (the report's).
void detailsOf(JsonFields &f, EventDetails *d) {
    const auto take = [&f](int k, std::string *into) {
        if (f.kind[k] == JsonFields::Kind::Absent || f.kind[k] == JsonFields::Kind::Null)
            into->clear();
        else
            into->swap(f.value[k]);
    };
    take(Operation, &d->operation);
    take(Comm, &d->comm);
    take(Exe, &d->exe);
    take(RemoteAddr, &d->remoteAddr);
    take(RemotePort, &d->remotePort);
    take(ContainerName, &d->containerName);
    take(Image, &d->image);
    take(Pod, &d->pod);
    take(Namespace, &d->kubeNamespace);
    d->pidGiven = f.kind[Pid] == JsonFields::Kind::Number;
    d->pid = d->pidGiven ? f.pid : 0;
    d->from = d->to = 0;
    if (f.isString(From))
        rfc3339Second(f.value[From], &d->from);
    if (f.isString(To))
        rfc3339Second(f.value[To], &d->to);
}

// The record the fields make, by the same rules whichever reader read them.
JsonRecord recordOf(JsonFields &f, EventIdentity *identity, RepeatTally::Entry *repeats, JsonPlace *place,
                    EventDetails *details) {
    if (!f.isString(Record))
        return JsonRecord::Other;
    if (details)
        detailsOf(f, details);
    if (place) {
        // A line of an older run has neither key; one with a malformed
        // place is read as having none.
        place->given = f.kind[Seq] == JsonFields::Kind::Number && f.isString(Stream) && isStreamId(f.value[Stream]);
        if (place->given) {
            place->seq = f.seq;
            place->stream = f.value[Stream];
        }
    }
    const bool idGiven = f.isString(Id) && f.unescaped[Id] && !f.value[Id].empty();
    if (f.value[Record] == "repeats") {
        // What it counted, when it names that (a record of an older run
        // names no kind or status): the caller is told either way.
        if (repeats) {
            *repeats = RepeatTally::Entry{};
            const bool shared = f.kind[Id] == JsonFields::Kind::Null;
            if ((idGiven || shared) && f.isString(Event) && f.isString(Status) &&
                f.kind[Count] == JsonFields::Kind::Number) {
                repeats->overflow = shared;
                if (idGiven)
                    repeats->containerId.swap(f.value[Id]);
                repeats->eventType = kindNamed(f.value[Event], eventName);
                repeats->statusType = kindNamed(f.value[Status], statusName);
                repeats->count = f.count;
            }
        }
        return JsonRecord::Repeats;
    }
    if (f.value[Record] != "event")
        return JsonRecord::Other;
    for (int k = Time; k < Count; ++k)
        if (!f.isString(k))
            return JsonRecord::Other;
    identity->eventType = kindNamed(f.value[Event], eventName);
    identity->statusType = kindNamed(f.value[Status], statusName);
    if (identity->eventType == 0 || identity->statusType == 0 || !idGiven || !f.unescaped[Path] ||
        f.value[Path].empty() || !rfc3339Second(f.value[Time], &identity->second))
        return JsonRecord::Other;
    identity->containerId.swap(f.value[Id]);
    identity->path.swap(f.value[Path]);
    return JsonRecord::Event;
}

// The JSON library's reading of a line: one object whose values are
// strings, null or counts (a nested value, true, false, a sign, a fraction
// or an exponent is not a line of this program's), no key given twice.
class FieldsReader {
public:
    explicit FieldsReader(JsonFields *fields) : f_(fields) { f_->otherKeys.clear(); }

    bool start_object(std::size_t) {
        if (opened_)
            return false;
        opened_ = true;
        return true;
    }
    bool end_object() { return true; }
    bool key(std::string &name) {
        key_ = Keys;
        for (int k = 0; k < Keys; ++k)
            if (name == kKeyNames[k])
                key_ = k;
        if (key_ == Keys) {
            f_->otherKeys.push_back(name);
            return true;
        }
        if (seen_ & 1u << key_)
            return false;
        seen_ |= 1u << key_;
        return true;
    }
    bool string(std::string &text) {
        if (!opened_)
            return false;
        if (key_ == Keys)
            return true;
        f_->kind[key_] = JsonFields::Kind::String;
        if (key_ == Id || key_ == Path)
            f_->unescaped[key_] = unescape(text, &f_->value[key_]);
        else if (holdsBytes(key_) && unescape(text, &f_->value[key_]))
            f_->unescaped[key_] = true;
        else
            f_->value[key_].swap(text);
        return true;
    }
    bool null() { return given(JsonFields::Kind::Null); }
    bool number_unsigned(std::uint64_t n) {
        if (key_ == Count)
            f_->count = n;
        else if (key_ == Seq)
            f_->seq = n;
        else if (key_ == Pid)
            f_->pid = n;
        else if (key_ == RemotePort)
            f_->value[key_] = std::to_string(n);
        return given(JsonFields::Kind::Number);
    }
    bool number_integer(std::int64_t) { return false; }
    bool number_float(double, const std::string &) { return false; }
    bool boolean(bool) { return false; }
    bool binary(nlohmann::json::binary_t &) { return false; }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

    // Another key given twice would make the object ambiguous too.
    bool otherKeysOnce() {
        std::vector<std::string> &others = f_->otherKeys;
        std::sort(others.begin(), others.end());
        return std::adjacent_find(others.begin(), others.end()) == others.end();
    }

private:
    bool given(JsonFields::Kind kind) {
        if (!opened_)
            return false;
        if (key_ != Keys)
            f_->kind[key_] = kind;
        return true;
    }

    JsonFields *f_;
    bool opened_ = false;
    int key_ = Keys;
    unsigned seen_ = 0;
};

// Whitespace between the tokens of a line that is valid JSON, which the
// writer never puts there.
bool spacedBetweenTokens(std::string_view line) {
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            return true;
        }
    }
    return false;
}

bool readByLibrary(std::string_view line, JsonFields *fields) {
    fields->reset();
    FieldsReader reader(fields);
    return nlohmann::json::sax_parse(line.data(), line.data() + line.size(), &reader) && reader.otherKeysOnce() &&
           !spacedBetweenTokens(line);
}

// A line in the very form this program's writer gives it, read field by
// field in the writer's order. Each string is taken for the bytes its
// escapes stand for and rendered again by the writer: only a string the
// writer would write exactly so is taken, and such a string means to the
// JSON library what it means here. Anything else (another order, another
// spacing, another escape, a key more, an older form) is left to the
// library.
class WrittenForm {
public:
    explicit WrittenForm(std::string_view line) : rest_(line) {}

    bool literal(std::string_view text) {
        // Byte by byte: the literals are short, and most lines match them,
        // so a loop here beats a call to memcmp.
        if (rest_.size() < text.size())
            return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (rest_[i] != text[i])
                return false;
        rest_.remove_prefix(text.size());
        return true;
    }
    // A string; its bytes into *bytes.
    bool string(std::string *bytes) {
        if (rest_.empty() || rest_.front() != '"')
            return false;
        bytes->clear();
        std::size_t i = 1, plainFrom = 1;
        // Printable ASCII alone, without an escape, is what the writer
        // writes for those very bytes: no need to render it again.
        bool plainAscii = true;
        for (;; ++i) {
            if (i >= rest_.size())
                return false;
            const char c = rest_[i];
            if (c == '"')
                break;
            if (c != '\\') {
                plainAscii &= c >= 0x20 && c < 0x7f;
                continue;
            }
            plainAscii = false;
            bytes->append(rest_.substr(plainFrom, i - plainFrom));
            if (!escapeAt(i, bytes))
                return false;
            plainFrom = i + 1;
        }
        bytes->append(rest_.substr(plainFrom, i - plainFrom));
        if (!plainAscii) {
            rendered_.clear();
            appendJsonString(&rendered_, *bytes);
            if (rest_.substr(0, i + 1) != rendered_)
                return false;
        }
        rest_.remove_prefix(i + 1);
        return true;
    }
    // A string the writer writes without an escape, so that its bytes are
    // its JSON value too.
    bool plainString(std::string *text) {
        const std::size_t before = rest_.size();
        return string(text) && before - rest_.size() == text->size() + 2;
    }
    bool string() { return string(&scratch_); }
    bool count(std::uint64_t *value) {
        std::size_t n = 0;
        while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9')
            ++n;
        if (!countOf(rest_.substr(0, n), value))
            return false;
        rest_.remove_prefix(n);
        return true;
    }
    bool end() const { return rest_.empty(); }

private:
    // The escape at rest_[*at] as the writer writes them: "\"", "\\xHH"
    // for a byte (the JSON text of "\xHH") and "\uXXXX" for a character;
    // *at left on its last character.
    bool escapeAt(std::size_t &at, std::string *bytes) {
        const std::string_view e = rest_.substr(at);
        if (e.starts_with("\\\"")) {
            bytes->push_back('"');
            at += 1;
            return true;
        }
        int digits[4];
        const auto hex = [&e, &digits](std::size_t from, int n) {
            if (e.size() < from + n)
                return false;
            for (int k = 0; k < n; ++k)
                if ((digits[k] = hexDigit(e[from + k])) < 0)
                    return false;
            return true;
        };
        if (e.starts_with("\\\\x") && hex(3, 2)) {
            bytes->push_back(static_cast<char>(digits[0] << 4 | digits[1]));
            at += 4;
            return true;
        }
        if (e.starts_with("\\u") && hex(2, 4)) {
            const auto code = static_cast<std::uint32_t>(digits[0] << 12 | digits[1] << 8 | digits[2] << 4 | digits[3]);
            if (code >= 0xd800 && code <= 0xdfff)
                return false;
            appendUtf8(bytes, code);
            at += 5;
            return true;
        }
        return false;
    }

    std::string_view rest_;
    std::string rendered_, scratch_;
};

bool readWrittenForm(std::string_view line, JsonFields *f) {
    f->reset();
    WrittenForm r(line);
    const auto string = [&](Key k) {
        f->kind[k] = JsonFields::Kind::String;
        f->unescaped[k] = true;
        return r.string(&f->value[k]);
    };
    const auto plain = [&](Key k) {
        f->kind[k] = JsonFields::Kind::String;
        return r.plainString(&f->value[k]);
    };
    std::uint64_t number = 0;
    // The container's description after its id, each key where a writer
    // has it.
    const auto description = [&] {
        static constexpr std::pair<std::string_view, Key> kDescription[] = {{",\"container_name\":", ContainerName},
                                                                            {",\"image\":", Image},
                                                                            {",\"pod\":", Pod},
                                                                            {",\"namespace\":", Namespace}};
        for (const auto &[literal, k] : kDescription)
            if (r.literal(literal) && !string(k))
                return false;
        return true;
    };
    // The place, after the record key, in lines of this version.
    const auto place = [&] {
        if (!r.literal(",\"seq\":"))
            return true;
        f->kind[Seq] = JsonFields::Kind::Number;
        return r.count(&f->seq) && r.literal(",\"stream\":") && plain(Stream);
    };
    if (r.literal("{\"record\":\"event\"")) {
        f->kind[Record] = JsonFields::Kind::String;
        f->value[Record] = "event";
        if (!place() || !r.literal(",\"time\":") || !plain(Time) || !r.literal(",\"host\":") || !r.string() || !r.literal(",\"container_id\":") ||
            !string(Id) || !description() || !r.literal(",\"event\":") || !plain(Event) || !r.literal(",\"status\":") || !plain(Status) ||
            !r.literal(",\"path\":") || !string(Path))
            return false;
        // A network record's connection, each member where the writer has
        // it; a port is a count or, when it is no port number, a string.
        const auto port = [&] { return r.count(&number) || r.string(); };
        const auto remotePort = [&] {
            if (r.count(&number)) {
                f->kind[RemotePort] = JsonFields::Kind::Number;
                f->value[RemotePort] = std::to_string(number);
                return true;
            }
            return string(RemotePort);
        };
        if ((r.literal(",\"remote_addr\":") && !string(RemoteAddr)) ||
            (r.literal(",\"remote_port\":") && !remotePort()) ||
            (r.literal(",\"local_addr\":") && !r.string()) || (r.literal(",\"local_port\":") && !port()) ||
            (r.literal(",\"protocol\":") && !r.string()))
            return false;
        if (!r.literal(",\"operation\":") || !string(Operation))
            return false;
        // The record's details, each where the writer has it.
        const auto pid = [&] {
            f->kind[Pid] = JsonFields::Kind::Number;
            return r.count(&f->pid);
        };
        if ((r.literal(",\"pid\":") && !pid()) || (r.literal(",\"comm\":") && !string(Comm)) ||
            (r.literal(",\"exe\":") && !string(Exe)) || (r.literal(",\"serial\":") && !r.count(&number)) ||
            (r.literal(",\"type\":") && !r.string()))
            return false;
        return r.literal("}") && r.end();
    }
    if (r.literal("{\"record\":\"repeats\"")) {
        f->kind[Record] = JsonFields::Kind::String;
        f->value[Record] = "repeats";
        if (!place() || !r.literal(",\"host\":") || !r.string() || !r.literal(",\"container_id\":"))
            return false;
        if (r.literal("null"))
            f->kind[Id] = JsonFields::Kind::Null;
        else if (!string(Id))
            return false;
        if (!r.literal(",\"event\":") || !plain(Event) || !r.literal(",\"status\":") || !plain(Status) ||
            !r.literal(",\"count\":") || !r.count(&f->count))
            return false;
        f->kind[Count] = JsonFields::Kind::Number;
        return r.literal(",\"from\":") && plain(From) && r.literal(",\"to\":") && plain(To) && r.literal("}") &&
               r.end();
    }
    return false;
}

JsonFields &lineFields() {
    // Reused, so that reading a line allocates nothing once warm.
    thread_local JsonFields fields;
    return fields;
}

}  // namespace

JsonRecord parseJsonRecord(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats,
                           JsonPlace *place, EventDetails *details) {
    JsonFields &fields = lineFields();
    if (readWrittenForm(line, &fields) || readByLibrary(line, &fields))
        return recordOf(fields, identity, repeats, place, details);
    if (place)
        place->given = false;
    return JsonRecord::Other;
}

JsonRecord parseJsonRecordByLibrary(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats,
                                    JsonPlace *place, EventDetails *details) {
    JsonFields &fields = lineFields();
    if (readByLibrary(line, &fields))
        return recordOf(fields, identity, repeats, place, details);
    if (place)
        place->given = false;
    return JsonRecord::Other;
}

bool isWrittenForm(std::string_view line) { return readWrittenForm(line, &lineFields()); }

bool readCount(std::string_view text, std::uint64_t *count) { return countOf(text, count); }
bool readJsonTime(std::string_view text, std::int64_t *second) { return rfc3339Second(text, second); }
int eventTypeNamed(std::string_view text) { return kindNamed(text, eventName); }
int statusTypeNamed(std::string_view text) { return kindNamed(text, statusName); }

const char *eventName(int eventType) {
    switch (eventType) {
    case 1:
        return "exectl";
    case 2:
        return "filectl";
    case 3:
        return "netctl";
    default:
        return nullptr;
    }
}

const char *statusName(int statusType) {
    switch (statusType) {
    case 1:
        return "enforcing";
    case 2:
        return "permissive";
    default:
        return nullptr;
    }
}

EventIdentity identityOf(const LogConverter::ParseResult &result) {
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
    std::int64_t local = 0;
    if (__builtin_add_overflow(second, utcOffset, &local))
        return false;
    const time_t t = static_cast<time_t>(local);
    struct tm broken {};
    if (!gmtime_r(&t, &broken))
        return false;
    char text[16];
    const auto two = [&text](std::size_t at, int value) {
        text[at] = static_cast<char>('0' + value / 10);
        text[at + 1] = static_cast<char>('0' + value % 10);
    };
    const std::string_view month = kMonths[broken.tm_mon];
    text[0] = month[0];
    text[1] = month[1];
    text[2] = month[2];
    text[3] = ' ';
    two(4, broken.tm_mday);
    text[6] = ' ';
    two(7, broken.tm_hour);
    text[9] = ':';
    two(10, broken.tm_min);
    text[12] = ':';
    two(13, broken.tm_sec);
    out->append(text, 15);
    return true;
}

bool parseTextEvent(std::string_view line, std::int64_t utcOffset, std::int64_t nearSecond, EventIdentity *identity) {
    // "Mmm DD HH:MM:SS", as strftime's "%b %d %H:%M:%S" writes it.
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    for (int m = 0; m < 12 && month == 0; ++m)
        if (line.substr(0, 3) == kMonths[m])
            month = m + 1;
    if (month == 0 || line.size() < 15 || line[3] != ' ' || line[6] != ' ' || line[9] != ':' || line[12] != ':' ||
        !twoDigits(line, 4, &day) || !twoDigits(line, 7, &hour) || !twoDigits(line, 10, &minute) ||
        !twoDigits(line, 13, &second) || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    std::string_view rest = line.substr(15), id, event, path, status;
    if (!field(&rest, ",container_id=", &id) || !field(&rest, ",Event=", &event) || !field(&rest, ",path=", &path) ||
        !field(&rest, ",status=", &status) || !rest.empty())
        return false;
    identity->eventType = kindNamed(event, eventName);
    identity->statusType = kindNamed(status, statusName);
    return identity->eventType != 0 && identity->statusType != 0 && !id.empty() && !path.empty() &&
           unescape(id, &identity->containerId) && unescape(path, &identity->path) &&
           secondOf(month, day, hour, minute, second, utcOffset, nearSecond, &identity->second);
}

}  // namespace vrex
