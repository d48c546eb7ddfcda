#include "render/json_record.h"

#include "base/event_text.h"
#include "render/event_json.h"
#include "identity/event_reading.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace vrex {

using reading::countOf;
using reading::hexDigit;
using reading::rfc3339Second;
using reading::unescape;

namespace {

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
                repeats->eventType = reading::eventTypeOf(f.value[Event]);
                repeats->statusType = reading::statusTypeOf(f.value[Status]);
                repeats->count = f.count;
            }
        }
        return JsonRecord::Repeats;
    }
    if (f.value[Record] == "seal")
        return JsonRecord::Seal;
    if (f.value[Record] != "event")
        return JsonRecord::Other;
    for (int k = Time; k < Count; ++k)
        if (!f.isString(k))
            return JsonRecord::Other;
    identity->eventType = reading::eventTypeOf(f.value[Event]);
    identity->statusType = reading::statusTypeOf(f.value[Status]);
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

// anySpacing: whitespace between the tokens is taken too (a line that a
// shipper or a JSON tool wrote again), which the replay does not take.
bool readByLibrary(std::string_view line, JsonFields *fields, bool anySpacing = false) {
    fields->reset();
    FieldsReader reader(fields);
    return nlohmann::json::sax_parse(line.data(), line.data() + line.size(), &reader) && reader.otherKeysOnce() &&
           (anySpacing || !spacedBetweenTokens(line));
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

namespace {

// The writer's own form first, then the JSON library (with blanks between
// tokens allowed when `anyBlanks`).
JsonRecord parseEither(std::string_view line, bool anyBlanks, EventIdentity *identity, RepeatTally::Entry *repeats,
                       JsonPlace *place, EventDetails *details) {
    JsonFields &fields = lineFields();
    if (readWrittenForm(line, &fields) || readByLibrary(line, &fields, anyBlanks))
        return recordOf(fields, identity, repeats, place, details);
    if (place)
        place->given = false;
    return JsonRecord::Other;
}

}  // namespace

JsonRecord parseJsonRecord(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats,
                           JsonPlace *place, EventDetails *details) {
    return parseEither(line, false, identity, repeats, place, details);
}

JsonRecord parseAnyJsonRecord(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats,
                              JsonPlace *place, EventDetails *details) {
    return parseEither(line, true, identity, repeats, place, details);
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
int eventTypeNamed(std::string_view text) { return reading::eventTypeOf(text); }
int statusTypeNamed(std::string_view text) { return reading::statusTypeOf(text); }

}  // namespace vrex
