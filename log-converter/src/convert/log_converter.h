// Turns one audit log line into one container event line, or into nothing:
// keeps container records of the two kernel record types, classifies them,
// drops repeats, and renders the event line. Fields are taken only where the
// kernel's own fields start, never from text inside another field's value,
// and the values are escaped in the event line, so a process inside a
// container cannot forge or garble its events through the names it chooses.
#pragma once

#include "base/logger.h"
#include "base/warning_limit.h"
#include "identity/repeat_filter.h"
#include "record/parsed_record.h"
#include "render/event_renderer.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

class AuditRecord;

// How the event log is written: one compact line per event, or one JSON
// object per line.
enum class OutputFormat { Line, Json };

class LogConverter {
public:
    // What parseLine gives for one line (record/parsed_record.h).
    using ParseResult = ParsedRecord;

    // Entries (DEBUG traces of each line, warnings about forged records) go
    // to logger, which outlives the converter.
    explicit LogConverter(Logger &logger);

    // Traces each line at DEBUG (when the logger keeps DEBUG entries too).
    void setDebugMode(bool enabled) { debugMode_.store(enabled, std::memory_order_relaxed); }

    // The format convertInto renders; host is the host name the JSON
    // objects carry. The JSON format gathers the details too.
    void setOutputFormat(OutputFormat format, std::string_view host);
    OutputFormat outputFormat() const { return format_; }
    // The container's names in the JSON objects; nullptr (the default): none.
    // It outlives the converter's use of it.
    void setEventNames(EventNames *names) { renderer_.setEventNames(names); }
    const std::string &hostJson() const { return renderer_.hostJson(); }
    // Gathers the details of a result (ParseResult's second part) whatever
    // the format: a replay renders events in both formats.
    void setDetails(bool on) { details_ = on || format_ == OutputFormat::Json; }
    // Parses as other does (its debug mode, format and details), for other
    // to decide and render the results (on another thread): the warnings
    // about forged records are not held to their limits here but logged
    // with Logger::logLimited, their kind attached, for other to hold them
    // to its limits with logLimited, in the input's order.
    void parseFor(const LogConverter &other) {
        debugMode_.store(other.debugMode_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        format_ = other.format_;
        details_ = other.details_;
        limitsLeft_ = true;
    }
    // The kinds of warning held to a limit (WarningLimit) each.
    static constexpr int kAmbiguousWarnings = 0, kOverlongWarnings = 1, kStatusWarnings = 2;
    // Logs text within the limit of its kind, saying how many were held back
    // before it.
    void logLimited(Logger::Level level, int kind, std::string text);
    // The JSON object of a valid result, with the host given to
    // setOutputFormat (its details as gathered), and its container's names
    // when an EventNames is set.
    void appendJson(const ParseResult &result, std::string &out) { renderer_.appendJson(result, out); }
    // The line format's text of a valid result after its time.
    static void appendLineFields(const ParseResult &result, std::string &out) {
        EventRenderer::appendLineFields(result, out);
    }
    // True when the start of a line too long to be kept (head) is that of a
    // container record: one of the two record types, with a container id.
    bool isContainerRecordHead(std::string_view head) const;

    bool shouldProcess(std::string_view line) const;
    ParseResult parseLine(std::string_view line);
    std::string extractField(std::string_view line, std::string_view name) const;
    std::string extractQuotedField(std::string_view line, std::string_view name) const;
    int determineEventType(std::string_view type, std::string_view operation);
    int determineStatusType(std::string_view line);
    std::string convertTimestamp(std::string_view text);
    // The readable key of a record, "<container id>|<path>|<local time>",
    // for the diagnostic log. The duplicate cache does not digest it: its
    // key is the event's whole identity with the epoch second, so that a
    // change of time zone or the hour repeated when daylight saving time
    // ends decides nothing differently, and an event of another kind or
    // status on the same path is never taken for a repeat.
    std::string generateLogHash(const ParseResult &result) const;
    std::string convertToOutputFormat(const ParseResult &result);

    // The same as parseLine and convertToOutputFormat, but filling objects the
    // caller keeps from line to line, so that their storage is reused.
    void parseLineInto(std::string_view line, ParseResult &result);
    // False (out unspecified) when nothing is to be written. A JSON event is
    // written with its place when one is given (placeRecord's text).
    bool convertInto(const ParseResult &result, std::string &out, const RecordPlace *place = nullptr);

    // Lines dropped as repeats since the process started.
    uint64_t duplicateCount() const { return repeats_.repeats(); }

    // The duplicate cache as it stands, and its replacement by a saved one:
    // a process restarted after a crash decides the lines it reads again
    // exactly as the crashed one did. restoreCache refuses (false, cache
    // untouched) a state the cache could not have been in.
    DuplicateCacheState cacheState() const;
    bool restoreCache(const DuplicateCacheState &state);
    // The cache as cacheState gives it, less the key of result, an event the
    // cache took in as new that was not written: saved with a position
    // before it, the cache must not make it a repeat of itself.
    DuplicateCacheState cacheStateWithout(const ParseResult &result) const;
    // Empties the cache under a new random key: the state a start begins with.
    void startAfresh();
    // The offset from UTC of the local time of the last record converted
    // (of now, before the first): what this run's event lines are written in.
    int64_t utcOffset() const;

    LogConverter(const LogConverter &) = delete;
    LogConverter &operator=(const LogConverter &) = delete;

private:
    // DEBUG text is built only when both this class and the logger keep it.
    bool tracing() const;
    // A DEBUG entry made of parts, written (and its text built) only when
    // trace_ is set. Each public entry sets trace_ from tracing() once, so
    // that the steps of a line test one flag.
    void trace(std::initializer_list<std::string_view> parts) const {
        if (trace_)
            writeTrace(parts);
    }
    void writeTrace(std::initializer_list<std::string_view> parts) const;
    int statusTypeOf(AuditRecord &record);

    // The steps of parseLineInto, in order; each traces what it found, and
    // a false return ends the parse with an invalid result.
    void parseSteps(std::string_view line, ParseResult &result);
    bool takeContainerId(AuditRecord &record, ParseResult &result);
    // msg: where the record's first msg field starts (npos: none).
    bool takeTimestamp(AuditRecord &record, size_t msg, ParseResult &result);
    bool takePath(AuditRecord &record, std::string_view type, ParseResult &result);
    // Leaves the lowered operation in operation_.
    void takeOperation(AuditRecord &record);
    // The local time text of the raw audit time, and its second in *second.
    std::string_view timestampView(std::string_view text, int64_t *second);
    int eventTypeOfLowered(std::string_view type, std::string_view loweredOperation);
    // Whether a valid result repeats an event already taken in (traced
    // when the cache is emptied).
    bool isRepeat(const ParseResult &result);
    // A record skipped as forged: a WARN, within the limit.
    void warnSkipped(int kind, std::string_view why, std::string_view line);
    // Whether a warning of this kind is to be built: false (and counted as
    // held back) when its limit would hold it back.
    bool mayWarn(int kind);

    std::atomic<bool> debugMode_{false};
    bool limitsLeft_ = false;

    Logger &logger_;
    bool trace_ = false;
    // Decides and counts the repeats.
    RepeatFilter repeats_;
    WarningLimits<3> warnings_;  // by kind: ambiguous, overlong, status

    // Buffers reused from line to line.
    mutable std::vector<uint64_t> quotes_;
    std::string key_;
    std::string operation_;
    std::string word_;
    std::string decoded_;

    OutputFormat format_ = OutputFormat::Line;
    bool details_ = false;
    // Renders the events that are written.
    EventRenderer renderer_;

    // The last second converted to local time, and its text.
    bool haveCachedSecond_ = false;
    int64_t cachedSecond_ = 0;
    int64_t cachedOffset_ = 0;
    char cachedText_[256] = {};
    size_t cachedLength_ = 0;
    // The text whose number gave that second (empty when too long to keep).
    char cachedRaw_[32] = {};
    size_t cachedRawLength_ = 0;
};

}  // namespace vrex
