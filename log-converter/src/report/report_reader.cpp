#include "report/report_reader.h"

#include <algorithm>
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
                if (mine({}))
                    emit(ReportLine::Kind::Unread);
            }
            if (!skipping_)
                partial_.append(bytes);
            return;
        }
        const std::size_t len = static_cast<std::size_t>(static_cast<const char *>(nl) - bytes.data());
        if (skipping_) {
            skipping_ = false;  // the end of the line skipped
        } else if (partial_.empty()) {
            // Whole lines in these bytes: a batch of them.
            std::string_view lines[kBatch];
            std::size_t n = 0, taken = 0;
            for (std::size_t at = 0, end = len;;) {
                lines[n++] = bytes.substr(at, end - at);
                taken = end + 1;
                if (n == kBatch || taken >= bytes.size())
                    break;
                const void *next = std::memchr(bytes.data() + taken, '\n', bytes.size() - taken);
                if (!next)
                    break;
                at = taken;
                end = static_cast<std::size_t>(static_cast<const char *>(next) - bytes.data());
            }
            readBatch(lines, n);
            bytes.remove_prefix(taken);
            continue;
        } else {
            partial_.append(bytes.substr(0, len));
            readLine(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(len + 1);
    }
}

void ReportReader::readBatch(const std::string_view *lines, std::size_t n) {
    // The lines in the quick form are read first and the places the tally
    // will count them at are fetched into the cache together, so that their
    // misses overlap; then every line goes to the sink in its order.
    enum class Quick : unsigned char { No, Read, ReadLineFormat, Elsewhere };
    Quick quick[kBatch];
    for (std::size_t k = 0; k < n; ++k) {
        std::string_view line = lines[k];
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        QuickEvent reading(&batchRooms_[k]);
        quick[k] = Quick::No;
        if (!line.starts_with('{')) {
            // A line-format event without an escape in its id or path: its
            // values are views of the line.
            TextEventView text;
            if (line.size() < 15 || !viewTextEvent(line, lineSecondOffset(line), modified_, &text))
                continue;
            if (!mine(text.containerId)) {
                quick[k] = Quick::Elsewhere;
                continue;
            }
            // Its own view, whose other fields stay blank: only what the
            // line gives and what the tally finds ahead is set.
            EventView &e = lineBatch_[k];
            e.foundContainer = nullptr;
            e.foundHost = nullptr;
            e.foundPath = e.foundOperation = e.foundProgram = UINT32_MAX;
            e.second = text.second;
            e.eventType = text.eventType;
            e.statusType = text.statusType;
            e.containerId = text.containerId;
            e.path = text.path;
            quick[k] = Quick::ReadLineFormat;
            continue;
        }
        if (!reading.start(line, &batch_[k]))
            continue;
        if (!mine(batch_[k].containerId))
            quick[k] = Quick::Elsewhere;
        else if (reading.finish(&batch_[k]))
            quick[k] = Quick::Read;
    }
    if (tally_)
        for (std::size_t k = 0; k < n; ++k)
            if (quick[k] == Quick::Read || quick[k] == Quick::ReadLineFormat)
                tally_->prefetch(quick[k] == Quick::Read ? batch_[k] : lineBatch_[k]);
    for (std::size_t k = 0; k < n; ++k) {
        if (quick[k] == Quick::Read || quick[k] == Quick::ReadLineFormat) {
            const bool lineFormat = quick[k] == Quick::ReadLineFormat;
            EventView &e = lineFormat ? lineBatch_[k] : batch_[k];
            if (tally_) {
                if (lineFormat)
                    tally_->noteLineFormat();
                tally_->addEvent(e);
                continue;
            }
            line_.event = e;
            emit(ReportLine::Kind::Event, lineFormat);
        } else if (quick[k] == Quick::No) {
            readLine(lines[k]);
        }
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

void tallyLine(ReportTally &tally, const ReportLine &line) {
    switch (line.kind) {
    case ReportLine::Kind::Event:
        if (line.lineFormat)
            tally.noteLineFormat();
        tally.addEvent(line.event);
        break;
    case ReportLine::Kind::Repeats:
        tally.addRepeats(line.repeats, line.details, line.place, line.text);
        break;
    case ReportLine::Kind::Seal:
        tally.addSeal(line.seal);
        break;
    case ReportLine::Kind::Elsewhere:
        break;
    case ReportLine::Kind::Unread:
        tally.noteUnread();
        break;
    }
}

ReportLine::Kind ReportReader::emit(ReportLine::Kind kind, bool lineFormat) {
    line_.kind = kind;
    line_.lineFormat = lineFormat;
    sink_(line_);
    return kind;
}

ReportLine::Kind ReportReader::emitRead(bool lineFormat, std::string_view line) {
    EventView &e = line_.event;
    e = EventView{};
    e.second = line_.identity.second;
    e.eventType = line_.identity.eventType;
    e.statusType = line_.identity.statusType;
    e.containerId = line_.identity.containerId;
    e.path = line_.identity.path;
    if (!lineFormat) {
        e.detailed = true;
        e.assignFrom(line_.details);
        e.streamGiven = line_.place.given;
        if (e.streamGiven) {
            e.stream = line_.place.stream;
            e.seq = line_.place.seq;
        }
        e.line = line;
    }
    return emit(ReportLine::Kind::Event, lineFormat);
}

void ReportReader::share(unsigned index, unsigned count) {
    shareIndex_ = index;
    shares_ = count;
}

bool ReportReader::mine(std::string_view containerId) const {
    if (shares_ <= 1)
        return true;
    if (containerId.empty())
        return shareIndex_ == 0;
    // The id's last eight bytes decide: ids differ there as much as
    // anywhere, and this is asked of every line by every share.
    std::uint64_t tail = containerId.size();
    std::memcpy(&tail, containerId.data() + containerId.size() - std::min<std::size_t>(8, containerId.size()),
                std::min<std::size_t>(8, containerId.size()));
    return mixBits(tail) % shares_ == shareIndex_;
}

ReportLine::Kind ReportReader::readLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The container a line names, as far as the quick reading tells: a
    // line of another share's is left there; a line it names none of, or
    // that no reader reads, is the first share's.
    std::string_view owner;
    // A JSON line, however it is spaced (a shipper or a JSON tool may have
    // written it again).
    const std::size_t opening = line.find_first_not_of(" \t");
    if (opening != std::string_view::npos && line[opening] == '{') {
        // The writer's own lines first, read in place.
        QuickEvent quick(&lineRoom_);
        if (opening == 0 && quick.start(line, &line_.event)) {
            owner = line_.event.containerId;
            if (!mine(owner))
                return ReportLine::Kind::Elsewhere;
            if (quick.finish(&line_.event))
                return emit(ReportLine::Kind::Event);
        }
        switch (parseAnyJsonRecord(line, &line_.identity, &line_.repeats, &line_.place, &line_.details)) {
        case JsonRecord::Event:
            return mine(line_.identity.containerId) ? emitRead(false, line) : ReportLine::Kind::Elsewhere;
        case JsonRecord::Repeats:
            line_.text = line;
            return mine(line_.repeats.containerId) ? emit(ReportLine::Kind::Repeats) : ReportLine::Kind::Elsewhere;
        case JsonRecord::Seal:
            // Every share has it: it seals the events of each.
            if (scanSeal(line, &line_.seal))
                return emit(ReportLine::Kind::Seal);
            return ReportLine::Kind::Seal;
        case JsonRecord::Other:
            break;
        }
    } else if (line.size() >= 15 && parseTextEvent(line, lineSecondOffset(line), modified_, &line_.identity)) {
        return mine(line_.identity.containerId) ? emitRead(true, line) : ReportLine::Kind::Elsewhere;
    }
    if (line.empty())
        return ReportLine::Kind::Unread;
    return mine(owner) ? emit(ReportLine::Kind::Unread) : ReportLine::Kind::Elsewhere;
}

}  // namespace vrex
