// After a crash the daemon converts the lines after its saved position again.
// The events of those lines that the crashed run had already written are in
// the output, right after the size saved with the position: this compares
// each event converted again with the line there, by what the event is (its
// identity), not by its rendering, whose local time depends on the zone of
// the run; so that what the output holds is not written a second time and
// nothing it lacks is skipped.
#pragma once

#include "identity/event_identity.h"
#include "render/json_record.h"
#include "follow/position.h"
#include "write/replay_state.h"
#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"
#include "write/file_span.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrex {

class OutputReplay {
public:
    enum class Match {
        Held,      // the output holds the event there: the cursor moved past it
        Fragment,  // the output ends there in the start of the event: a write
                   // the crash cut short (fragmentMark() says where)
        NotHeld    // anything else: the output does not hold it
    };

    // Finds what the output holds after the state's mark: the file of the
    // mark (at outputPath, or beside it after a rotation; known by its device
    // and inode, or by its content under other ones) from the mark's size
    // on, then, when it was rotated, the file now at outputPath from its
    // beginning. Nothing when the file is gone or shorter than the size
    // (truncated). Returns what was found, for the diagnostic log.
    std::string begin(const ReplayState &state, const std::string &outputPath);

    // Compares the event with the line at the cursor, in either format
    // (repeats records are passed over, and what they counted kept for
    // takePassedRepeats). fields: the event's line after its time; json: its
    // JSON object, as written now (for an event cut short).
    Match compare(const EventIdentity &event, std::string_view fields, std::string_view json);
    // The counts of the repeats records compared passed over since the last
    // call: what the killed run wrote of its counts after the mark.
    std::vector<RepeatTally::Entry> takePassedRepeats() { return std::exchange(passedRepeats_, {}); }
    // The cursor has passed everything the output holds.
    bool exhausted() const;
    // Where the events compared so far end, as a mark for the next save,
    // with the fingerprint of the file there; false when no file is being
    // compared (or it cannot be read back).
    bool mark(OutputMark *mark, ContentFingerprint *fingerprint) const;
    // The UTC offset the output's times are read in: the saved one (the
    // older form saved none: then this process's, at now).
    std::int64_t utcOffset() const;
    // After Fragment: the file and offset where the unfinished line starts,
    // and the whole line it is the start of (empty when it is to be cut
    // back: a record this event does not finish).
    const OutputMark &fragmentMark() const { return fragment_; }
    const std::string &fragmentLine() const { return fragmentLine_; }
    std::uint64_t heldEvents() const { return held_; }
    // The numbering of the JSON records: the one saved, before begin(); then
    // past each record the cursor passed that carries a place in the same
    // stream, so that the next record written follows the last one the
    // killed run wrote.
    void setPlace(const RecordPlace &place) { place_ = place; }
    const RecordPlace &place() const { return place_; }
    void clear();

private:
    // A file of the output: the cursor in it, and its size.
    using Segment = FileSpan;
    // A regular file opened without blocking; false when it is none.
    static bool openSegment(const std::string &path, Segment *segment);
    // The file of the mark beside outputPath; false when it is gone.
    static bool findSaved(const ReplayState &state, const std::string &outputPath, Segment *saved, std::string *where);
    // The bytes of the front segment from the cursor to its next newline
    // (*complete) or, when it has none, to its end.
    std::string_view lineAtCursor(bool *complete);
    // The offsets a killed run may have written the event's time in: the
    // saved one, and this process's for that second when it differs (the
    // same zone across a change of daylight saving time).
    int offsetsFor(std::int64_t second, std::int64_t offsets[2]) const;
    // compare() on a whole line that may be a JSON record: nullopt when it
    // is passed over (a seal, a repeats record).
    std::optional<Match> compareRecord(const EventIdentity &event, std::string_view line);
    // compare() on a line in the line format, or one without its newline.
    Match compareUnplaced(const EventIdentity &event, std::string_view line, bool complete, std::string_view fields,
                          std::string_view json);
    // Moves the cursor past the line at it (its length without the newline).
    void passLine(std::size_t length);
    // The line at the cursor is the event: passed.
    Match held(std::size_t length);
    // The output ends at the cursor in the start of line (empty: a line no
    // record this run writes finishes, to be cut back).
    Match fragment(std::string line);

    std::deque<Segment> segments_;
    std::optional<std::int64_t> utcOffset_;
    // Bytes of the front segment read ahead; those before bufferUsed_ are
    // behind its cursor.
    std::string buffer_;
    std::size_t bufferUsed_ = 0;
    EventIdentity written_;
    std::string expected_;
    OutputMark fragment_;
    std::string fragmentLine_;
    std::uint64_t held_ = 0;
    RepeatTally::Entry repeats_;
    std::vector<RepeatTally::Entry> passedRepeats_;
    RecordPlace place_;
    JsonPlace writtenPlace_;
    std::string placedJson_;
    // Follows the line's place, read into writtenPlace_.
    void passPlace();
};

}  // namespace vrex
