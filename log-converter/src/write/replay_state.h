// What the event sink saves with the follower's position, so that a restart
// after a crash decides the lines after the position again as the crashed
// run did, finds in the output the events that run already wrote, and
// writes the repeats it had counted but not yet written: where the output
// stood at the position, the counts of repeats, and the duplicate cache.
//
// Its text, in the position file between the input's fingerprint and the
// check:
//
//   place <stream> <next seq>         the JSON format's numbering of records
//   output <device> <inode> <size>
//   output-head <length> <digest>     } the output's fingerprint before
//   output-tail <length> <digest>     } <size>, and the UTC offset its
//   utc-offset <seconds>              } local times are in
//   repeats <count>
//   <id> <event> <status> <count> <from> <to>   <count> lines, one per
//                                     container (its id in hexadecimal; "-"
//                                     for those past the tally's limit),
//                                     kind and status, in the tally's order,
//                                     the audit times in milliseconds
//   cache <key> <count>
//   <digest>                            <count> lines of one digest each
//
// The place is kept at a clean stop too, without the lines after it (those
// are for a crash only), but with where the output ended:
//
//   left <device> <inode> <size>
//
// so that the next start knows the output was cut back while stopped. (The
// previous version ignores a state with this line, and numbers its records
// in a new stream.) A state without a place is of the previous version,
// whose records carried none: the numbering starts afresh with a new stream
// (nothing written before it has a number to continue from, and a new
// stream tells a reader so). That version reads a state with a place as
// none of its own, and converts the lines after the position as after a
// clean stop.
//
// Two older forms of the lines after the place are read: the previous one lacks the repeats lines, and
// its cache digests were taken without the event's kind and status; the
// form before it (position form 2) lacks the output- and utc-offset lines
// too, and its cache digests were taken of local times. Neither cache
// decides anything now.
#pragma once

#include "base/file_place.h"
#include "identity/event_counts.h"
#include "render/event_json.h"
#include "convert/log_converter.h"
#include "follow/position.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

// No time zone is further from UTC than this; a saved UTC offset beyond it
// is refused.
inline constexpr std::int64_t kMaxUtcOffset = 25 * 3600;
// The audit times of the counted repeats lie in the years 0000 to 9999
// (the JSON format, which alone counts them, skips any other): no saved one
// is further from the epoch than this many milliseconds.
inline constexpr std::int64_t kMaxRepeatMs = 253402300800000;
// At most this many repeats lines: one per container the tally counts apart
// and for those past it, by kind and status.
inline constexpr std::size_t kMaxSavedRepeats = 6 * (kRepeatTallyContainers + 1);
// The repeats lines take at most about this many bytes, so that the
// position, with a full cache, stays within what its reader takes: the
// counts of containers past it are saved with those past the tally's limit
// (under no id, by kind and status still). Nothing is lost; only after a
// crash, and only with that many containers repeating within a minute, is
// a count written under no id.
inline constexpr std::size_t kSavedRepeatsBytes = 24 * 1024;

// Where the events of the lines before the position end in the output.
struct OutputMark : sys::FileId {
    std::uint64_t size = 0;

    OutputMark() = default;
    OutputMark(const sys::FileId &file, std::uint64_t at) : sys::FileId(file), size(at) {}
    OutputMark(std::uint64_t device, std::uint64_t inode, std::uint64_t at)
        : OutputMark(sys::FileId{device, inode}, at) {}

    const sys::FileId &id() const { return *this; }
    bool operator==(const OutputMark &) const = default;
};

struct ReplayState {
    OutputMark output;
    // The output's content before output.size, so that the file is known
    // under another device number; and the offset from UTC of the local
    // times in its lines. Both present, except in the oldest form, which has
    // neither.
    std::optional<ContentFingerprint> outputFingerprint;
    std::optional<std::int64_t> utcOffset;
    // The repeats counted and not yet written in a repeats record, as the
    // tally takes them; present (with the output's fingerprint) in the
    // current form only, which alone holds a cache of the current key.
    std::optional<std::vector<RepeatTally::Entry>> repeats;
    DuplicateCacheState cache;

    bool operator==(const ReplayState &) const = default;
};

// What the sink saves: the place, where the output ended at a clean stop,
// and the state for a replay after a crash (none after a clean stop). None
// of them: nothing is saved.
struct SinkState {
    std::optional<RecordPlace> place;
    std::optional<ReplayState> replay;
    std::optional<OutputMark> left = std::nullopt;

    bool operator==(const SinkState &) const = default;
};

std::string formatSinkState(const SinkState &state);
// Accepts exactly what formatSinkState writes (a place whose stream has the
// form of one, and whose next seq is at least 1), with the replay state as
// parseReplayState takes it; nullopt otherwise.
std::optional<SinkState> parseSinkState(std::string_view text);

// The text of the state: an older form when it lacks the repeats, or the
// output's fingerprint or the UTC offset (as read from that form).
std::string formatReplayState(const ReplayState &state);

// Accepts exactly the text formatReplayState writes, in any form, for a
// state the sink could have been in (repeats lines in the tally's order,
// none twice, each with a count; no digest twice); anything else gives
// nullopt.
std::optional<ReplayState> parseReplayState(std::string_view text);

}  // namespace vrex
