// Reading one line of the event log as a record in the writer's form: the
// verifier's first look at every line, before it checks the record's place
// in the log and, for a seal, its MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vrex::record_line {

inline constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();

enum class Kind { Event, Repeats, Seal };

struct Parsed {
    Kind kind = Kind::Event;
    std::uint64_t seq = 0;
    std::string_view stream;
    // Seal lines only.
    std::uint64_t epoch = 0;
    std::uint64_t records = 0;
    std::string_view mac;
    std::size_t macAt = 0;  // where the MAC's digits start: the prefix ends there
};

// Reads the record's place and, for a seal, its whole line. Returns nullptr
// or why the line is no record of the log.
const char *parseRecord(std::string_view line, Parsed *p);

// The "host" value of a record parseRecord accepted (an event's, after its
// time, or a repeats record's, right after its stream), as written: JSON
// escapes kept, at most maxLength bytes. Empty when it has none there.
std::string_view hostOf(std::string_view line, const Parsed &p, std::size_t maxLength);

// True when line starts as an event of the line format does:
// "Mmm DD HH:MM:SS,container_id=".
bool isLineFormat(std::string_view line);

}  // namespace vrex::record_line
