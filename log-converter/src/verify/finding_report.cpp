/*
 * Formats the verifier's findings and its closing lines. beginFile registers a file with an empty
 * list of kinds; tell and allow cap each kind at kMaxReportsPerKind per file and count the rest as
 * held back; finish reports the held counts file by file, sets the exit status and writes the
 * summary line. All output goes through the report callback, one newline-ended string at a time.
 */
#include "verify/finding_report.h"

namespace vrex {

std::string plural(std::uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string recordsFrom(std::uint64_t n, std::uint64_t seq) {
    return n == 1 ? "the record of seq " + std::to_string(seq) + " is"
                  : "the " + std::to_string(n) + " records from seq " + std::to_string(seq) + " on are";
}

void FindingReport::beginFile(std::string name) {
    files_.push_back(std::move(name));
    kinds_.emplace_back();
}

void FindingReport::say(FindingPlace at, const std::string &text) const {
    // When no file has been begun the place shows as "-"; otherwise at.file must index a begun
    // file.
    std::string line = files_.empty() ? std::string("-") : files_[at.file];
    line += ':';
    line += std::to_string(at.line);
    line += ": ";
    line += text;
    line += '\n';
    report_(line);
}

bool FindingReport::allow(FindingPlace at, const char *kind, const char *labelPrefix) {
    // Before any beginFile nothing is counted, so every finding is told.
    if (kinds_.empty())
        return true;
    std::vector<KindCount> &met = kinds_[at.file];
    for (KindCount &k : met) {
        // Kinds compare by address, not by text: two labels with the same words are still
        // different kinds.
        if (k.kind != kind)
            continue;
        if (k.told < kMaxReportsPerKind) {
            ++k.told;
            return true;
        }
        ++k.held;
        return false;
    }
    // A kind met for the first time is told at once, so its told count starts at 1.
    met.push_back({kind, 1, 0, std::string(labelPrefix) + kind});
    return true;
}

int verifyStatus(const VerifyOutcome &o, bool onlyLineFormat) {
    // Problems outrank everything: a problem found while every file is in the line format still
    // gives 1, not 2.
    return o.problems != 0 ? 1 : onlyLineFormat ? 2 : (o.unsealed != 0 || o.unchecked != 0) ? 3 : 0;
}

const char *statusText(int status) {
    return status == 0   ? "OK"
           : status == 1 ? "PROBLEMS FOUND"
           : status == 2 ? "nothing verified: every file is in the line format"
                         : "nothing wrong found, but part of the log is unsealed or unchecked";
}

std::string outcomeCounts(const VerifyOutcome &o) {
    std::string text = plural(o.problems, "problem", "problems") + ", " + std::to_string(o.unsealed) + " unsealed, " +
                       std::to_string(o.unchecked) + " unchecked";
    if (o.twice != 0)
        text += ", " + std::to_string(o.twice) + " arrived twice";
    return text;
}

void FindingReport::finish(VerifyOutcome &o, bool onlyLineFormat, bool keyed, bool summary) const {
    for (std::size_t f = 0; f < kinds_.size(); ++f)
        for (const KindCount &k : kinds_[f])
            if (k.held != 0)
                report_(files_[f] + ": ... and " + std::to_string(k.held) + " more of this kind (" + k.label + ")\n");
    o.status = verifyStatus(o, onlyLineFormat);
    if (!summary)
        return;
    report_("summary: " + plural(files_.size(), "file", "files") + ", " + plural(o.lines, "line", "lines") + " (" +
            plural(o.records, "record", "records") + ", " + plural(o.seals, "seal", "seals") +
            "): " + outcomeCounts(o) + "; " +
            (keyed ? "MACs checked with the key" : "MACs not checked (no --key): sequence and structure only") + " - " +
            statusText(o.status) + "\n");
}

}  // namespace vrex
