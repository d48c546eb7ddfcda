/*
 * Classifies a jump of seq as records missing, moved later, or both, and words it as a finding.
 * SeqWindow keeps a digest and place for each of the last size seqs, evicting the oldest by
 * arrival, so a repeated delivery of a line can be told from a different line under a seq already
 * seen.
 */
#include "verify/seq_window.h"

namespace vrex {

using namespace finding;

const char *SeqGap::kind() const {
    // between counts the seqs skipped: from 7 and to 10 give 2, and late 0 is missing, late 2
    // moved, late 1 both.
    const std::uint64_t between = to - from - 1;
    return late == 0 ? kMissing : late >= between ? kMoved : kMovedAndMissing;
}

std::string SeqGap::text() const {
    const std::uint64_t between = to - from - 1;
    const std::string jump = "seq jumps from " + std::to_string(from) + " to " + std::to_string(to);
    if (late == 0) {
        const std::string range = between == 1 ? "seq " + std::to_string(from + 1)
                                               : "seq " + std::to_string(from + 1) + " to " + std::to_string(to - 1);
        return jump + ": " + plural(between, "record", "records") + " missing (" + range +
               ") - removed, or a file left out";
    }
    if (late >= between)
        return jump +
               (between == 1 ? " and the record in between comes later"
                             : " and the " + std::to_string(between) + " records in between come later") +
               ": out of order, lines moved";
    return jump + ": " + std::to_string(late) + " of the " + std::to_string(between) +
           " records in between come later (out of order, lines moved), " + std::to_string(between - late) + " missing";
}

SeqWindow::Match SeqWindow::check(std::string_view line, std::uint64_t seq, FindingPlace at, FindingPlace *first) {
    if (size_ == 0)
        return Match::New;
    const KeyDigest digest = digester_.digest(line);
    const auto it = seen_.find(seq);
    if (it == seen_.end()) {
        seen_.emplace(seq, Seen{digest, at});
        order_.push_back(seq);
        // Only a New seq enters order_, so a Same or Different match does not extend how long the
        // first record stays in the window.
        if (order_.size() > size_) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
        return Match::New;
    }
    if (it->second.digest == digest)
        return Match::Same;
    *first = it->second.at;
    return Match::Different;
}

void SeqWindow::clear() {
    seen_.clear();
    order_.clear();
}

}  // namespace vrex
