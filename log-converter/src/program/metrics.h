// The daemon's metrics, for a metrics collector that reads text files (the
// Prometheus text exposition format): rendered from the counts of a run
// and written in place of the file atomically.
#pragma once

#include "convert/log_converter.h"
#include "identity/would_deny_items.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

struct MetricsSnapshot {
    std::uint64_t linesRead = 0;
    std::uint64_t written[3][2] = {};  // by event kind and status, less one
    std::uint64_t repeats = 0;
    std::uint64_t skipped[kSkipReasons] = {};
    std::uint64_t rotations = 0;
    std::uint64_t truncations = 0;
    std::uint64_t outputTruncations = 0;
    std::uint64_t writeRetries = 0;
    std::uint64_t namesMissed = 0;
    std::uint64_t replayed = 0;
    std::uint64_t lagBytes = 0;
    std::int64_t lastEventMs = 0;  // 0: no event yet
    std::int64_t startMs = 0;
    std::string version;
    // Per soft-mode container, when its last new would-deny item appeared.
    std::vector<WouldDenyItems::Container> wouldDeny;
    std::uint64_t wouldDenyDropped = 0;
};

// Every family with its HELP and TYPE lines, every sample present.
std::string renderMetrics(const MetricsSnapshot &snapshot);

// Writes the metrics file by sys::replaceFileIn, mode 0644, in its directory as
// sys::openTrustedDirectory opens and checks it (else another user could put any
// file in its place).
class MetricsFile {
public:
    explicit MetricsFile(std::string path) : path_(std::move(path)) {}
    const std::string &path() const { return path_; }
    // False, with *error set, when the file could not be replaced.
    bool write(std::string_view text, std::string *error);

private:
    const std::string path_;
};

}  // namespace vrex
