// What the numbering of a stream's records tells: a jump of seq, and the
// last records by seq.
//
// SeqWindow: the last records of a stream by seq, to tell a record that arrived twice
// (a log shipper delivers at least once) from another record under the same
// seq: a digest of each line and where it was. The digest's key is drawn
// for this run, so no line can be made to match another's digest; an
// ordered map, so that no choice of seqs makes a lookup slow.
#pragma once

#include "base/key_digest.h"
#include "verify/finding_report.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace vrex {

// A jump of seq, from the record before it to the one after, and how many
// of the records in between were seen after it: reported once it is known
// whether they come later (moved) or never (missing).
struct SeqGap {
    bool open = false;
    std::uint64_t from = 0, to = 0;  // the seqs either side
    std::uint64_t late = 0;          // records in between seen after it
    FindingPlace at;

    // The kind of finding (finding::kMissing, kMoved or kMovedAndMissing)
    // and its text.
    const char *kind() const;
    std::string text() const;
};

class SeqWindow {
public:
    enum class Match { New, Same, Different };

    // Holds the last size seqs; 0 holds none (every line is new).
    explicit SeqWindow(std::size_t size) : size_(size) {}

    // New: no record of seq within the window (the line is remembered, at
    // at). Same: the same line was. Different: another line was, at *first.
    Match check(std::string_view line, std::uint64_t seq, FindingPlace at, FindingPlace *first);
    void clear();

private:
    struct Seen {
        KeyDigest digest;
        FindingPlace at;
    };
    std::size_t size_;
    KeyDigester digester_;
    std::map<std::uint64_t, Seen> seen_;
    std::deque<std::uint64_t> order_;
};

}  // namespace vrex
