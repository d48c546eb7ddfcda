// Checks an event log in the JSON format, read as one run of bytes across
// its files (oldest first): every line a record in the writer's form, "seq"
// one more at every record, one "stream", every record covered by a seal,
// the seals' epochs 1, 2, 3... and, with the verification key, each seal's
// MAC. Problems are reported as they are found, one line each, as
// "FILE:LINE: text"; finish() adds the summary line.
//
// A file whose first line is in the line format (which has no seals) is
// said to be so once, and its lines in that format are passed over: a log
// rotated while it was written as lines is followed by JSON files.
//
// Delivery that may repeat (RELP's at-least-once) brings a record twice: a
// record whose seq was seen within the last VerifyLimits::duplicateWindow
// records of its stream is counted once when it is the same line byte for
// byte ("arrived twice", no problem), and is a problem when it differs.
//
// The report is bounded: each kind of finding is told kMaxReportsPerKind
// times per file, and the rest are counted ("... and N more of this
// kind"); the summary counts them all.
//
// The input is untrusted: any bytes, any length. Memory stays bounded: a
// line is kept only up to kMaxVerifyLine bytes, an epoch's records only up
// to the buffer limit (past it the MAC is taken as the records come and only
// a seal covering the whole epoch can be checked).
#pragma once

#include "seal/seal_mac.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

// The writer's longest record is an event with four values of at most
// 4 KiB, each byte escaped to at most six: about 100 KiB. A line of more
// than 1 MiB is no record of the log.
inline constexpr std::size_t kMaxVerifyLine = 1 << 20;
// Findings of one kind told per file; the rest are counted.
inline constexpr std::uint64_t kMaxReportsPerKind = 20;

// What finish() returns: the counts of the summary and the exit status.
struct VerifyOutcome {
    std::uint64_t lines = 0;
    std::uint64_t records = 0;  // event and repeats records
    std::uint64_t seals = 0;
    std::uint64_t problems = 0;   // tampering, gaps, repeats, bad lines, seals wrong or missing
    std::uint64_t unsealed = 0;   // records no seal covers
    std::uint64_t unchecked = 0;  // seals whose MAC could not be checked, files in the line format
    std::uint64_t twice = 0;      // records that arrived twice (byte for byte), counted once
    // The host the records name (their first "host" value, as written: JSON
    // escapes kept; empty when none does).
    std::string host;
    // 0 all checks out, 1 a problem, 2 every file in the line format and
    // nothing else found, 3 nothing wrong but part unsealed or unchecked.
    int status = 0;
};

struct VerifyLimits {
    // An epoch's records kept for its MAC; past it the MAC is streamed.
    std::size_t epochBuffer = 64 << 20;
    // The most epochs a seal's number may run ahead of the one expected and
    // still have its key derived (one hash per epoch).
    std::uint64_t epochJump = 1 << 20;
    // Records (and seals) of the stream remembered, by seq and a digest of
    // the line, to recognise one that arrived twice; an older one repeated
    // is reported as a repeat.
    std::size_t duplicateWindow = 4096;
};

class LogVerifier {
public:
    using Report = std::function<void(std::string_view line)>;

    // key: nullopt checks sequence and structure only. report receives
    // every report line, newline included.
    LogVerifier(std::optional<VerificationKey> key, Report report, VerifyLimits limits = {});
    ~LogVerifier();
    LogVerifier(const LogVerifier &) = delete;
    LogVerifier &operator=(const LogVerifier &) = delete;

    // The next file's bytes, in as many pieces as they come.
    void beginFile(std::string name);
    void feed(std::string_view bytes);
    // last: no file follows. A final line without its newline is a record
    // cut short: a write in progress in the last file, damage in another.
    void endFile(bool last);
    // A problem of the file itself (damaged compressed data), at the line
    // that would come next.
    void fileProblem(std::string_view text);

    // Reports what is left open (an unsealed tail), what was held back and,
    // when summary is true, the summary line.
    VerifyOutcome finish(bool summary = true);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vrex
