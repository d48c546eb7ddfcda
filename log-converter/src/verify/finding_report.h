// The verifier's report: one line per finding, "FILE:LINE: text", each kind
// of finding told at most kMaxReportsPerKind times per file and the rest
// counted, then what was held back and the summary line.
#pragma once

#include "verify/log_verifier.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vrex {

// The kinds of finding: a kind is the address of its label, which names it
// where the rest are counted. A line that is no record is of the kind its
// reason names.
namespace finding {
inline constexpr char kMissing[] = "records missing";
inline constexpr char kMoved[] = "records out of order";
inline constexpr char kMovedAndMissing[] = "records out of order and missing";
inline constexpr char kRepeated[] = "a record repeated, inserted or moved";
inline constexpr char kStreamChange[] = "the stream changes";
inline constexpr char kSeqStart[] = "seq does not start at 1";
inline constexpr char kUnsealed[] = "records not sealed";
inline constexpr char kBeforeCoverage[] = "records before a seal's coverage";
inline constexpr char kForeign[] = "seals of another stream than the key's";
inline constexpr char kSealsMissing[] = "seals missing";
inline constexpr char kEpochBack[] = "a seal's epoch repeats or goes back";
inline constexpr char kCountWrong[] = "a seal covers more records than came";
inline constexpr char kNotChecked[] = "a seal not checked";
inline constexpr char kMismatch[] = "a seal does not match";
inline constexpr char kOverlong[] = "a line too long";
inline constexpr char kCutShort[] = "a line cut short";
inline constexpr char kLastCut[] = "the last line without a newline";
inline constexpr char kFileDamaged[] = "compressed data damaged";
inline constexpr char kNotRecord[] = "not a record of this log: ";
}  // namespace finding

// "1 record", "2 records"
std::string plural(std::uint64_t n, const char *one, const char *many);
// "the record of seq 5 is", "the 3 records from seq 5 on are"
std::string recordsFrom(std::uint64_t n, std::uint64_t seq);

// The exit status of outcome: 1 a problem, 2 every file in the line format
// (onlyLineFormat), 3 part unsealed or unchecked, 0 all checks out.
int verifyStatus(const VerifyOutcome &outcome, bool onlyLineFormat);
// What a status means, as the summary says it.
const char *statusText(int status);
// "N problems, N unsealed, N unchecked" and, when there were any, ", N
// arrived twice".
std::string outcomeCounts(const VerifyOutcome &outcome);

// Where a finding is: the file given (by its number, from 0) and the line.
struct FindingPlace {
    std::uint32_t file = 0;
    std::uint64_t line = 0;
};

class FindingReport {
public:
    explicit FindingReport(LogVerifier::Report report) : report_(std::move(report)) {}

    void beginFile(std::string name);
    std::size_t fileCount() const { return files_.size(); }
    const std::string &fileName(std::uint32_t file) const { return files_[file]; }
    // A line as it is, newline included.
    void line(std::string_view text) const { report_(text); }
    // "FILE:LINE: text" and the newline.
    void say(FindingPlace at, const std::string &text) const;
    // True when a finding of kind may be told at at; false counts it as
    // held back.
    bool allow(FindingPlace at, const char *kind, const char *labelPrefix = "");
    // Tells a finding of kind, its text a string or what makes one (made
    // only when it is told).
    template <class Text>
    void tell(FindingPlace at, const char *kind, Text &&text, const char *labelPrefix = "") {
        if (!allow(at, kind, labelPrefix))
            return;
        if constexpr (std::is_invocable_v<Text>)
            say(at, text());
        else
            say(at, text);
    }
    // What was held back, file by file, then (when summary is true) the
    // summary of outcome, whose status it sets; keyed: the MACs were checked.
    void finish(VerifyOutcome &outcome, bool onlyLineFormat, bool keyed, bool summary = true) const;

private:
    // Per file, the kinds of finding met there: how many were told and how
    // many held back, in the order first met.
    struct KindCount {
        const char *kind;
        std::uint64_t told = 0, held = 0;
        std::string label;
    };

    LogVerifier::Report report_;
    std::vector<std::string> files_;
    std::vector<std::vector<KindCount>> kinds_;
};

}  // namespace vrex
