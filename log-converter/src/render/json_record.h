// Reading one line of the JSON format back, the inverse of its rendering:
// an event into its identity (and, for the report, its details), a repeats
// record into what it counted, and where the line says it stands. The
// replay after a crash and the report read the event log through it.
#pragma once

#include "identity/event_counts.h"
#include "identity/event_identity.h"
#include "render/event_details.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

// What one line of the JSON format is.
enum class JsonRecord { Event, Repeats, Seal, Other };
// Where a JSON line says it stands: its "seq" and "stream" (lines of the
// previous version have neither: given is then false).
struct JsonPlace {
    bool given = false;
    std::uint64_t seq = 0;
    std::string stream;
};
// What an event line says beyond its identity, for the report. Strings
// hold the bytes their "\xHH" text stands for; each is empty when the line
// lacks it.
struct EventDetails : DetailTexts<std::string> {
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
