// What the event sink saves with the follower's position, so that a restart
// after a crash decides the lines after the position again as the crashed
// run did, and finds in the output the events that run already wrote:
// where the output stood at the position, and the duplicate cache.
//
// Its text, in the position file between the input's fingerprint and the
// check:
//
//   output <device> <inode> <size>
//   output-head <length> <digest>     } the output's fingerprint before
//   output-tail <length> <digest>     } <size>, and the UTC offset its
//   utc-offset <seconds>              } local times are in
//   cache <key> <count>
//   <digest>                            <count> lines of one digest each
//
// The form that older runs wrote (position form 2) lacks the three middle
// lines, and its cache digests were taken of local times.
#pragma once

#include "log_converter.h"
#include "position.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrex {

// No time zone is further from UTC than this; a saved UTC offset beyond it
// is refused.
inline constexpr std::int64_t kMaxUtcOffset = 25 * 3600;

// Where the events of the lines before the position end in the output.
struct OutputMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;

    bool operator==(const OutputMark &) const = default;
};

struct ReplayState {
    OutputMark output;
    // The output's content before output.size, so that the file is known
    // under another device number; and the offset from UTC of the local
    // times in its lines. Both present, except in the older form, which has
    // neither (and whose cache digests are of another key).
    std::optional<ContentFingerprint> outputFingerprint;
    std::optional<std::int64_t> utcOffset;
    DuplicateCacheState cache;

    bool operator==(const ReplayState &) const = default;
};

// The text of the state: the older form when it lacks the output's
// fingerprint or the UTC offset (as read from that form).
std::string formatReplayState(const ReplayState &state);

// Accepts exactly the text formatReplayState writes, in either form;
// anything else gives nullopt.
std::optional<ReplayState> parseReplayState(std::string_view text);

}  // namespace vrex
