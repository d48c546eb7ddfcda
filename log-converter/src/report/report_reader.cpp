#include "report/report_reader.h"

#include <cstring>

namespace vrex {

void ReportReader::beginFile(std::int64_t modified) {
    modified_ = modified;
    partial_.clear();
    skipping_ = false;
    offsetMinute_.clear();
}

void ReportReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const void *nl = std::memchr(bytes.data(), '\n', bytes.size());
        if (!nl) {
            if (!skipping_ && partial_.size() + bytes.size() > kReportLineLimit) {
                skipping_ = true;
                partial_.clear();
                partial_.shrink_to_fit();
                tally_.noteUnread();
            }
            if (!skipping_)
                partial_.append(bytes);
            return;
        }
        const std::size_t len = static_cast<std::size_t>(static_cast<const char *>(nl) - bytes.data());
        if (skipping_) {
            skipping_ = false;  // the end of the line skipped
        } else if (partial_.empty()) {
            readLine(bytes.substr(0, len));
        } else {
            partial_.append(bytes.substr(0, len));
            readLine(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(len + 1);
    }
}

void ReportReader::endFile() {
    if (!partial_.empty())
        readLine(partial_);
    partial_.clear();
    skipping_ = false;
}

std::int64_t ReportReader::lineSecondOffset(std::string_view line) {
    // "Mmm DD HH:MM": the zone's offset cannot change within a minute.
    const std::string_view minute = line.substr(0, 12);
    if (minute == offsetMinute_)
        return offset_;
    // The offset at the file's time first, then at the time it gives: a
    // line written across a change of offset is read in its own.
    std::int64_t offset = localUtcOffset(modified_);
    EventIdentity probe;
    if (parseTextEvent(line, offset, modified_, &probe))
        offset = localUtcOffset(probe.second);
    offsetMinute_.assign(minute);
    offset_ = offset;
    return offset;
}

ReportReader::LineKind ReportReader::readLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.starts_with('{')) {
        switch (parseJsonRecord(line, &identity_, &repeats_, &place_, &details_)) {
        case JsonRecord::Event:
            tally_.addEvent(identity_, &details_, place_.given ? &place_.stream : nullptr);
            return LineKind::Event;
        case JsonRecord::Repeats:
            tally_.addRepeats(repeats_, details_);
            return LineKind::Repeats;
        case JsonRecord::Other:
            break;
        }
        if (line.starts_with("{\"record\":\"seal\""))
            return LineKind::Seal;
    } else if (line.size() >= 15 && parseTextEvent(line, lineSecondOffset(line), modified_, &identity_)) {
        tally_.noteLineFormat();
        tally_.addEvent(identity_, nullptr, nullptr);
        return LineKind::Event;
    }
    if (!line.empty())
        tally_.noteUnread();
    return LineKind::Unread;
}

}  // namespace vrex
