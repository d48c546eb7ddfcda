// What an event is, apart from how an output format renders it. After a
// crash the daemon converts lines again and must recognise the events a
// killed run already wrote; the text line carries local time, so comparing
// renderings would take a change of time zone between the two runs for new
// events. The replay compares identities instead, and reading a written line
// into one happens only here.
#pragma once

#include "record/parsed_record.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

struct EventIdentity {
    std::int64_t second = 0;  // the record's time, seconds since the epoch
    std::string containerId;
    std::string path;
    int eventType = 0;   // as in ParsedRecord
    int statusType = 0;  // as in ParsedRecord

    bool operator==(const EventIdentity &) const = default;
};

// The identity of a valid parse result.
EventIdentity identityOf(const ParsedRecord &result);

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

// The same reading in place, for a line whose id and path hold no escape
// (their bytes are then what they stand for): views of the line. False for
// a line with an escape there, or one parseTextEvent refuses.
struct TextEventView {
    std::int64_t second = 0;
    std::string_view containerId, path;
    int eventType = 0, statusType = 0;
};
bool viewTextEvent(std::string_view line, std::int64_t utcOffset, std::int64_t nearSecond, TextEventView *view);

}  // namespace vrex
