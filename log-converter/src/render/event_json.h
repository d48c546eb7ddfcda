// Writing the event log as JSON Lines: one object per line, whose values no
// byte a container chooses can end, extend or garble. Strings are written
// as valid UTF-8; the characters of mustEscape (control characters, the C1
// controls, the line and paragraph separators, the bidirectional controls)
// as "\uXXXX". A byte that is not part of valid UTF-8 becomes the four
// characters "\xHH" (two lower-case hexadecimal digits) and a backslash
// "\x5c", as in the line format, so that two different values never give
// the same string.
#pragma once

#include "base/key_digest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

// Appends text as a JSON string, quotes included.
void appendJsonString(std::string *out, std::string_view text);
// The most bytes writeJsonString writes for a text of size bytes: no byte
// becomes more than six.
constexpr std::size_t jsonStringRoom(std::size_t size) { return 6 * size + 2; }
// Writes text as a JSON string, quotes included, at at, which has room for
// jsonStringRoom(text.size()) bytes; returns where it ends. The same bytes
// as appendJsonString.
char *writeJsonString(char *at, std::string_view text);

// Appends what the runtime says of an event's container as the JSON members
// that follow "container_id": ",\"container_name\":", ",\"image\":", ",\"pod\":"
// and ",\"namespace\":", in that order, each only when its text is not empty.
void appendContainerMembers(std::string *out, std::string_view name, std::string_view image, std::string_view pod,
                            std::string_view podNamespace);

// True when second falls in the years 0000 to 9999, which RFC 3339 writes.
inline bool hasRfc3339Form(std::int64_t second) { return second >= -62167219200LL && second <= 253402300799LL; }

// Writes "YYYY-MM-DDTHH:MM:SS" (UTC) for second into text (19 bytes, no
// terminator); false when the year is outside 0000 to 9999.
bool formatUtcSecond(char *text, std::int64_t second);
// Appends "YYYY-MM-DDTHH:MM:SS.mmmZ"; false (nothing appended) out of range.
bool appendRfc3339(std::string *out, std::int64_t second, int millisecond);

// The counted repeats of one container, event kind and status since the
// last such record (a null containerId: the containers past the tally's
// limit). Times in milliseconds since the epoch. hostJson is the host as a
// JSON string.
void appendRepeatsRecord(std::string *out, std::string_view hostJson, const std::string *containerId, int eventType,
                         int statusType, std::uint64_t count, std::int64_t fromMs, std::int64_t toMs);

// A record's place in the event log: "seq" numbers the records one by one,
// and "stream" names the numbering (a fresh one where the numbering starts
// again at 1), so that a reader tells a gap or a restart from a new host or
// a reinstall.
struct RecordPlace {
    std::string stream;      // kStreamIdLength lower-case hexadecimal digits
    std::uint64_t next = 1;  // the seq of the next record written

    bool operator==(const RecordPlace &) const = default;
};

// Sets out to record (a JSON record this file or the converter wrote,
// starting {"record":"<kind>") with "seq" and "stream" right after the
// record key.
void placeRecord(std::string *out, std::string_view record, std::uint64_t seq, std::string_view stream);

}  // namespace vrex
