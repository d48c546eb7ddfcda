// Reading one line of the JSON format back: the fields of either reader
// made into the record they are.
#include "render/json_record.h"

#include "base/key_digest.h"
#include "identity/event_reading.h"
#include "render/json_fields.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace vrex {

using reading::countOf;
using reading::rfc3339Second;
using reading::unescape;

namespace {

using namespace json_line;

// The details the fields give (the report's).
void detailsOf(JsonFields &f, EventDetails *d) {
    static constexpr std::pair<Key, std::string EventDetails::*> kTexts[] = {
        {Operation, &EventDetails::operation},
        {Comm, &EventDetails::comm},
        {Exe, &EventDetails::exe},
        {RemoteAddr, &EventDetails::remoteAddr},
        {RemotePort, &EventDetails::remotePort},
        {ContainerName, &EventDetails::containerName},
        {Image, &EventDetails::image},
        {Pod, &EventDetails::pod},
        {Namespace, &EventDetails::kubeNamespace},
        {Host, &EventDetails::host}};
    for (const auto &[k, text] : kTexts) {
        if (f.kind[k] == JsonFields::Kind::Absent || f.kind[k] == JsonFields::Kind::Null)
            (d->*text).clear();
        else
            (d->*text).swap(f.value[k]);
    }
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

JsonFields &lineFields() {
    // Reused, so that reading a line allocates nothing once warm.
    thread_local JsonFields fields;
    return fields;
}

// The writer's own form first (when writtenFirst), then the JSON library
// (with blanks between tokens allowed when anyBlanks).
JsonRecord parseWith(std::string_view line, bool writtenFirst, bool anyBlanks, EventIdentity *identity,
                     RepeatTally::Entry *repeats, JsonPlace *place, EventDetails *details) {
    JsonFields &fields = lineFields();
    if ((writtenFirst && readWrittenForm(line, &fields)) || readByLibrary(line, &fields, anyBlanks))
        return recordOf(fields, identity, repeats, place, details);
    if (place)
        place->given = false;
    return JsonRecord::Other;
}

}  // namespace

JsonRecord parseJsonRecord(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats,
                           JsonPlace *place, EventDetails *details) {
    return parseWith(line, true, false, identity, repeats, place, details);
}

JsonRecord parseAnyJsonRecord(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats,
                              JsonPlace *place, EventDetails *details) {
    return parseWith(line, true, true, identity, repeats, place, details);
}

JsonRecord parseJsonRecordByLibrary(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats,
                                    JsonPlace *place, EventDetails *details) {
    return parseWith(line, false, false, identity, repeats, place, details);
}

bool isWrittenForm(std::string_view line) { return readWrittenForm(line, &lineFields()); }

bool readCount(std::string_view text, std::uint64_t *count) { return countOf(text, count); }
bool readJsonTime(std::string_view text, std::int64_t *second) { return rfc3339Second(text, second); }
int eventTypeNamed(std::string_view text) { return reading::eventTypeOf(text); }
int statusTypeNamed(std::string_view text) { return reading::statusTypeOf(text); }

}  // namespace vrex
