#include "write/output_replay.h"

#include "render/event_json.h"
#include "seal/seal_mac.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vrex {

namespace {

// Longer than any event line: four values of at most 4 KiB (container id,
// path, comm, exe) and a network event's five connection values of at most
// 256 bytes, each byte at most six when escaped in a JSON string
// ("\u0001"), and the fixed text come to about 104 KiB. A longer run of
// bytes without a newline is no event. (At 64 KiB a container could make
// its own events unreadable to the replay, which then took one for the
// fragment of a killed write and cut the event log there.)
constexpr std::size_t kMaxEventLine = 128 * 1024;
constexpr std::size_t kReadAhead = 64 * 1024;

// An earlier version wrote the line and paragraph separators raw in the
// event line: *line, as written now, turned into the form it wrote. Every
// backslash of an escaped value starts an escape, so a match is one.
// False when *line holds neither.
bool toRawSeparators(std::string *line) {
    constexpr std::string_view kEscaped[2] = {"\\xe2\\x80\\xa8", "\\xe2\\x80\\xa9"};
    constexpr std::string_view kRaw[2] = {"\xe2\x80\xa8", "\xe2\x80\xa9"};
    bool changed = false;
    for (int k = 0; k < 2; ++k)
        for (std::size_t at = 0; (at = line->find(kEscaped[k], at)) != std::string::npos; at += kRaw[k].size()) {
            line->replace(at, kEscaped[k].size(), kRaw[k]);
            changed = true;
        }
    return changed;
}

}  // namespace

bool OutputReplay::openSegment(const std::string &path, Segment *segment) {
    std::optional<FileSpan> span = openFileSpan(path, false);
    if (!span)
        return false;
    *segment = std::move(*span);
    return true;
}

bool OutputReplay::findSaved(const ReplayState &state, const std::string &outputPath, Segment *saved,
                             std::string *where) {
    const OutputMark &mark = state.output;
    std::string ignored;
    std::optional<FoundFile> found =
        findPositionFile(outputPath, mark.id(), mark.size, state.outputFingerprint, &ignored);
    // The name may have been reused between the look and the open.
    if (!found || !openSegment(found->path, saved) || saved->id() != found->id())
        return false;
    *where = found->path;
    return true;
}

std::string OutputReplay::begin(const ReplayState &state, const std::string &outputPath) {
    clear();
    passedRepeats_.clear();
    held_ = 0;
    utcOffset_ = state.utcOffset;
    const OutputMark &mark = state.output;
    Segment atPath;
    const bool havePath = openSegment(outputPath, &atPath);
    std::string why;
    // The file at the name is the mark's when its numbers are; else the file
    // beside it with those numbers (rotated); else, its file system mounted
    // again under another device number, the file whose content is the
    // mark's, at the name first. The numbers come first: the content before
    // a mark near the start of a file tells little (nothing at offset 0,
    // where the new file a rotation made matches too).
    bool atPathIsSaved = havePath && atPath.id() == mark.id();
    Segment saved;
    std::string where = outputPath;
    bool found = atPathIsSaved;
    if (!found) {
        std::string ignored;
        if (auto path = findSavedFile(outputPath, mark.device, mark.inode, &ignored)) {
            found = openSegment(*path, &saved) && saved.id() == mark.id();
            if (found)
                where = *path;
        }
    }
    if (!found && havePath && state.outputFingerprint &&
        compareContent(atPath.fd.get(), mark.size, *state.outputFingerprint, &why) == ContentMatch::Same)
        found = atPathIsSaved = true;
    if (atPathIsSaved)
        saved = std::move(atPath);
    else if (!found && !findSaved(state, outputPath, &saved, &where))
        return "the output log it was written to is gone (rotated out of reach): the events of the lines after "
               "the saved position are written again";
    if (saved.end < mark.size)
        return where + " is shorter than when the position was saved (truncated): the events of the lines after "
                       "the saved position are written again";
    saved.offset = mark.size;
    segments_.push_back(std::move(saved));
    // Rotated: the crashed run may have gone on in the new file.
    if (havePath && !atPathIsSaved)
        segments_.push_back(std::move(atPath));
    return "events already in " + where + " after offset " + std::to_string(mark.size) +
           (segments_.size() > 1 ? " (and in " + outputPath + ")" : std::string()) + " are not written again";
}

void OutputReplay::clear() {
    segments_.clear();
    buffer_.clear();
    bufferUsed_ = 0;
}

std::string_view OutputReplay::lineAtCursor(bool *complete) {
    Segment &s = segments_.front();
    for (;;) {
        const std::string_view rest = std::string_view(buffer_).substr(bufferUsed_);
        const std::size_t newline = rest.find('\n');
        *complete = newline != std::string_view::npos;
        const std::uint64_t readUpTo = s.offset + rest.size();
        if (*complete || readUpTo >= s.end || rest.size() > kMaxEventLine)
            return rest.substr(0, newline);
        buffer_.erase(0, bufferUsed_);
        bufferUsed_ = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, s.end - readUpTo));
        const std::size_t had = buffer_.size();
        buffer_.resize(had + want);
        const std::size_t got = s.readAt(readUpTo, buffer_.data() + had, want);
        buffer_.resize(had + got);
        if (got < want)
            s.end = readUpTo + got;  // it became shorter: what was read is all
    }
}

std::int64_t OutputReplay::utcOffset() const {
    return utcOffset_ ? *utcOffset_ : localUtcOffset(static_cast<std::int64_t>(::time(nullptr)));
}

int OutputReplay::offsetsFor(std::int64_t second, std::int64_t offsets[2]) const {
    const std::int64_t local = localUtcOffset(second);
    offsets[0] = utcOffset_.value_or(local);
    offsets[1] = local;
    return offsets[0] == offsets[1] ? 1 : 2;
}

OutputReplay::Match OutputReplay::compare(const EventIdentity &event, std::string_view fields, std::string_view json) {
    for (;;) {
        while (!segments_.empty() && segments_.front().offset >= segments_.front().end) {
            segments_.pop_front();
            buffer_.clear();
            bufferUsed_ = 0;
        }
        if (segments_.empty())
            return Match::NotHeld;
        bool complete = false;
        const std::string_view line = lineAtCursor(&complete);
        if (!complete || line.empty() || line.front() != '{')
            return compareUnplaced(event, line, complete, fields, json);
        if (std::optional<Match> match = compareRecord(event, line))
            return *match;
    }
}

std::optional<OutputReplay::Match> OutputReplay::compareRecord(const EventIdentity &event, std::string_view line) {
    // A seal the killed run wrote after the mark: passed over, its place
    // taken on.
    if (std::optional<SealRecord> seal = parseSealLine(line)) {
        writtenPlace_.given = true;
        writtenPlace_.seq = seal->seq;
        writtenPlace_.stream = seal->stream;
        passPlace();
        passLine(line.size());
        return std::nullopt;
    }
    switch (parseJsonRecord(line, &written_, &repeats_, &writtenPlace_)) {
    case JsonRecord::Repeats:
        if (repeats_.eventType != 0 && repeats_.statusType != 0 && repeats_.count > 0)
            passedRepeats_.push_back(std::move(repeats_));
        passPlace();
        passLine(line.size());
        return std::nullopt;
    case JsonRecord::Event:
        if (written_ == event) {
            passPlace();
            return held(line.size());
        }
        break;
    case JsonRecord::Seal:
    case JsonRecord::Other:
        break;
    }
    clear();
    return Match::NotHeld;
}

OutputReplay::Match OutputReplay::compareUnplaced(const EventIdentity &event, std::string_view line, bool complete,
                                                  std::string_view fields, std::string_view json) {
    const Segment &s = segments_.front();
    // The file ends in the start of this event as the killed run wrote
    // it, with no newline: it was killed in the middle of the write.
    const auto cutShort = [&](std::string_view whole) {
        return !complete && !line.empty() && line.size() < whole.size() && whole.substr(0, line.size()) == line;
    };
    // A JSON event is written with the place that follows the last one.
    if (!json.empty() && !place_.stream.empty())
        placeRecord(&placedJson_, json, place_.next, place_.stream);
    else
        placedJson_.assign(json);
    // So does the start of a repeats record: the killed run took its
    // counts after the position was saved, and the replay counts them
    // again.
    constexpr std::string_view kRepeats = "{\"record\":\"repeats\",";
    const bool repeatsCut = !complete && !line.empty() &&
                            (kRepeats.substr(0, line.size()) == line || line.substr(0, kRepeats.size()) == kRepeats);
    // A repeats record's counts are taken again: the record is not finished
    // but cut back.
    if (cutShort(placedJson_) || repeatsCut)
        return fragment(repeatsCut ? std::string() : placedJson_);
    std::int64_t offsets[2];
    const int count = offsetsFor(event.second, offsets);
    for (int i = 0; i < count; ++i) {
        if (complete) {
            if (parseTextEvent(line, offsets[i], event.second, &written_) && written_ == event)
                return held(line.size());
            continue;
        }
        expected_.clear();
        if (!appendLocalStamp(&expected_, event.second, offsets[i]))
            continue;
        expected_.append(fields);
        if (cutShort(expected_))
            return fragment(expected_);
        // Written raw by an earlier version: cut back, and written again in
        // the form written now.
        if (toRawSeparators(&expected_) && cutShort(expected_))
            return fragment(std::string());
    }
    // Any other line the file ends in without its newline was never
    // finished and no record finishes it now (a seal, a record of an event
    // this run does not convert again): it is cut back.
    if (!complete && !line.empty() && s.offset + line.size() >= s.end && segments_.size() == 1)
        return fragment(std::string());
    clear();
    return Match::NotHeld;
}

void OutputReplay::passLine(std::size_t length) {
    segments_.front().offset += length + 1;
    bufferUsed_ += length + 1;
}

OutputReplay::Match OutputReplay::held(std::size_t length) {
    passLine(length);
    ++held_;
    return Match::Held;
}

OutputReplay::Match OutputReplay::fragment(std::string line) {
    const Segment &s = segments_.front();
    fragment_ = {s.id(), s.offset};
    fragmentLine_ = std::move(line);
    clear();
    return Match::Fragment;
}

void OutputReplay::passPlace() {
    const JsonPlace &p = writtenPlace_;
    if (p.given && p.stream == place_.stream && p.seq < UINT64_MAX)
        place_.next = std::max(place_.next, p.seq + 1);
}

bool OutputReplay::exhausted() const {
    return std::all_of(segments_.begin(), segments_.end(), [](const Segment &s) { return s.offset >= s.end; });
}

bool OutputReplay::mark(OutputMark *mark, ContentFingerprint *fingerprint) const {
    if (segments_.empty())
        return false;
    const Segment &s = segments_.front();
    *mark = {s.id(), s.offset};
    return takeFingerprint(s.fd.get(), s.offset, fingerprint);
}

}  // namespace vrex
