// What an event is, apart from how an output format renders it. After a
// crash the daemon converts lines again and must recognise the events a
// killed run already wrote; the text line carries local time, so comparing
// renderings would take a change of time zone between the two runs for new
// events. The replay compares identities instead, and reading a written line
// into one happens only here.
#pragma once

#include "identity/event_counts.h"
#include "convert/log_converter.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

struct EventIdentity {
    std::int64_t second = 0;  // the record's time, seconds since the epoch
    std::string containerId;
    std::string path;
    int eventType = 0;   // as in LogConverter::ParseResult
    int statusType = 0;  // as in LogConverter::ParseResult

    bool operator==(const EventIdentity &) const = default;
};

// The identity of a valid parse result.
EventIdentity identityOf(const LogConverter::ParseResult &result);

// The names the event line gives the kinds; nullptr for an unknown one.
const char *eventName(int eventType);
const char *statusName(int statusType);

// The offset from UTC of local time at second, in this process's zone
// (0 where it cannot be told).
std::int64_t localUtcOffset(std::int64_t second);

// Appends the time of the text line ("Dec 07 10:19:40") for second in a
// zone that is utcOffset ahead of UTC; false (nothing appended) when the
// second is out of the calendar's range.
bool appendLocalStamp(std::string *out, std::int64_t second, std::int64_t utcOffset);

// Reads one line of the text format (without its newline) into *identity:
// "<time>,container_id=<id>,Event=<kind>,path=<path>,status=<status>", the
// values escaped as appendEscaped does. The time has no year and is local
// time: it is read as written by a run utcOffset ahead of UTC, in the year
// that puts it nearest to nearSecond. False when the line is not of that form.
bool parseTextEvent(std::string_view line, std::int64_t utcOffset, std::int64_t nearSecond, EventIdentity *identity);

// What one line of the JSON format is.
enum class JsonRecord { Event, Repeats, Seal, Other };
// Where a JSON line says it stands: its "seq" and "stream" (lines of the
// previous version have neither: given is then false).
struct JsonPlace {
    bool given = false;
    std::uint64_t seq = 0;
    std::string stream;
};
// What an event line says beyond its identity, for the report: the keys
// the writer puts after the path, and the container's description that
// newer writers put after its id. Strings hold the bytes their "\xHH" text
// stands for; each is empty when the line lacks it.
struct EventDetails {
    std::string operation, comm, exe, remoteAddr, remotePort;
    std::string containerName, image, pod, kubeNamespace;
    bool pidGiven = false;
    std::uint64_t pid = 0;
    // A repeats record's span ("from", "to"), seconds; 0 when not given.
    std::int64_t from = 0, to = 0;

    bool operator==(const EventDetails &) const = default;
};

// Reads one line of the JSON format (without its newline): an event (its
// identity into *identity: "time", "container_id", "path", "event" and
// "status"; the other keys are not part of it), a repeats record (when
// repeats is given, what it counted into it: "container_id", "event",
// "status" and "count"; kind 0 when it names none), or anything else (not
// one JSON object of this program's, a key given twice; a seal record is
// told apart, its fields not read). Its place into
// *place when given, for an event or a repeats record.
// With details given, what an event or repeats record says beyond that
// into *details.
JsonRecord parseJsonRecord(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats = nullptr,
                           JsonPlace *place = nullptr, EventDetails *details = nullptr);
// The same reading of any valid JSON spelling of a record: whitespace
// between its tokens too, as a log shipper or a JSON tool writes a line
// again. The report reads the log so; the replay takes only what the
// writer writes.
JsonRecord parseAnyJsonRecord(std::string_view line, EventIdentity *identity, RepeatTally::Entry *repeats = nullptr,
                              JsonPlace *place = nullptr, EventDetails *details = nullptr);
// The same reading by the JSON library alone, without the quicker one of
// a line in the writer's own form that parseJsonRecord tries first; the
// two give the same answer for every line.
JsonRecord parseJsonRecordByLibrary(std::string_view line, EventIdentity *identity,
                                    RepeatTally::Entry *repeats = nullptr, JsonPlace *place = nullptr,
                                    EventDetails *details = nullptr);
// True when line is in the writer's own form, which parseJsonRecord reads
// without the JSON library: every event and repeats record this program
// writes is.
bool isWrittenForm(std::string_view line);

// The pieces of those readings, for a reader of its own that must agree
// with them: a count as written (digits, no leading zero, 64 bits), a JSON
// time ("YYYY-MM-DDTHH:MM:SS.mmmZ") to its second, and the kind an event's
// "event" and "status" name (0: none).
bool readCount(std::string_view text, std::uint64_t *count);
bool readJsonTime(std::string_view text, std::int64_t *second);
int eventTypeNamed(std::string_view text);
int statusTypeNamed(std::string_view text);

}  // namespace vrex
