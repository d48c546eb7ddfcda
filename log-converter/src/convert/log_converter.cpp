// LogConverter: the reading of one audit line into a ParseResult (its
// fields, kinds and time), the repeat filter's verdict on it, and the
// hand-over of a new event to its renderer.
#include "convert/log_converter.h"
#include "convert/converter_text.h"

#include "base/logger.h"

#include "record/audit_record.h"
#include "record/record_fields.h"
#include "render/event_json.h"
#include "base/event_text.h"
#include "record/text_search.h"
#include "identity/event_identity.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <string>

namespace vrex {

namespace {

using converter_text::concat;
using converter_text::equalsLowered;
using converter_text::excerpt;
using converter_text::lowerAscii;
using converter_text::lowerInto;
using fields::avcPath;
using fields::isSpace;
using fields::millisecondOf;
using fields::parseSeconds;
using fields::rawTimestampAt;
using fields::statusWord;
using fields::typeValue;
using text::findChar;
using text::npos;

// The text of an event or status kind (0 to 9), without building a string.
std::string_view kindNumber(int kind) {
    // The view points into a string literal, so it outlives the call. Kind 3 gives "3", and any
    // kind outside 0 to 9 gives "?".
    constexpr std::string_view digits = "0123456789";
    return kind >= 0 && kind <= 9 ? digits.substr(static_cast<size_t>(kind), 1) : std::string_view("?");
}

}  // namespace

// The constructor logs once at INFO, through the logger it keeps by reference for its whole life.
LogConverter::LogConverter(Logger &logger) : logger_(logger) { logger_.log(Logger::INFO, "LogConverter initialized"); }

// Tracing needs both the debug flag and the logger's debug level. The flag is read relaxed, so
// only its own value matters. The entry points store the answer in trace_, so each call decides
// once rather than on every step.
bool LogConverter::tracing() const { return debugMode_.load(std::memory_order_relaxed) && logger_.isDebugEnabled(); }

// details_ is set only for JSON. parseLineInto then resets and fills recordType, operation and
// record only in that mode.
void LogConverter::setOutputFormat(OutputFormat format, std::string_view host) {
    format_ = format;
    details_ = format == OutputFormat::Json;
    renderer_.setHost(host);
}

// This runs the same type test as shouldProcess and also requires a container_id field found by
// findField.
bool LogConverter::isContainerRecordHead(std::string_view head) const {
    AuditRecord record(head, quotes_);
    std::string_view type;
    return typeValue(record, type) && (type == "VREX_AVC" || type == "VREX_NETCTL") &&
           record.findField("container_id=") != npos;
}

bool LogConverter::shouldProcess(std::string_view line) const {
    AuditRecord record(line, quotes_);
    std::string_view type;
    if (!typeValue(record, type))
        return false;
    return type == "VREX_AVC" || type == "VREX_NETCTL";
}

// The key gets its "=" so that findField matches the whole field name and not just a prefix of
// another. An absent field and an empty value both come back as an empty string.
std::string LogConverter::extractField(std::string_view line, std::string_view name) const {
    std::string key;
    key.reserve(name.size() + 1);
    key.append(name).push_back('=');
    AuditRecord record(line, quotes_);
    size_t at = record.findField(key);
    if (at == npos)
        return {};
    bool quoted;
    return std::string(fieldValueAt(line, at + key.size(), &quoted));
}

// This gives exactly what extractField gives. Whether the value was quoted is not reported.
std::string LogConverter::extractQuotedField(std::string_view line, std::string_view name) const {
    return extractField(line, name);
}

void LogConverter::writeTrace(std::initializer_list<std::string_view> parts) const {
    logger_.log(Logger::DEBUG, concat(parts));
}

LogConverter::ParseResult LogConverter::parseLine(std::string_view line) {
    ParseResult result;
    parseLineInto(line, result);
    return result;
}

// result may be reused from line to line, so every field the steps might set is reset first.
void LogConverter::parseLineInto(std::string_view line, ParseResult &result) {
    // A line ending in CR LF ends where the LF does.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    result.timestamp.clear();
    result.second = 0;
    result.containerId.clear();
    result.path.clear();
    result.eventType = 0;
    result.statusType = 0;
    result.valid = false;
    result.skip = SkipReason::None;
    result.millisecond = 0;
    // The detail fields are filled only when details_ is set, so they are also cleared only then.
    if (details_) {
        result.recordType = 0;
        result.operation.clear();
        result.record = {};
    }
    // trace_ is refreshed per line, so turning debug on or off takes effect at the next line.
    trace_ = tracing();
    // A std::exception from any step leaves result invalid. The logging of it is itself guarded,
    // so nothing thrown while logging leaves parseLineInto.
    try {
        parseSteps(line, result);
    } catch (const std::exception &e) {
        result.valid = false;
        try {
            logger_.log(Logger::ERROR, concat({"Exception in parseLine: ", e.what()}));
        } catch (...) {}
    }
}

// The steps run in a fixed order: container id, timestamp, path, operation, event kind, status.
// Each step's failure returns with valid still false. skip says why, except for a wrong type or a
// missing or empty container_id, where it stays None.
void LogConverter::parseSteps(std::string_view line, ParseResult &result) {
    trace({"Parsing line: ", line});
    AuditRecord record(line, quotes_);
    std::string_view type;
    if (!typeValue(record, type) || (type != "VREX_AVC" && type != "VREX_NETCTL")) {
        trace({"Line should not be processed"});
        return;
    }
    if (!takeContainerId(record, result))
        return;
    // The kernel writes "type=<type> msg=...": a record that starts with its
    // type (one of the two, neither quote nor blank in it) has its first
    // msg field right after it when a blank and "msg=" follow, and no
    // search is needed.
    const size_t afterType = static_cast<size_t>(type.data() - line.data()) + type.size();
    // Example: with "type=VREX_AVC msg=audit(...)", the type starts at offset 5 and is 8 bytes
    // long, so afterType is 13, which equals 5 + 8. The five bytes at 13 are " msg=", so msg is
    // 14. Any other layout falls back to findField.
    const size_t msg = afterType == 5 + type.size() && line.compare(afterType, 5, " msg=") == 0
                           ? afterType + 1
                           : record.findField("msg=");
    if (!takeTimestamp(record, msg, result))
        return;
    trace({"Type: ", type});
    if (!takePath(record, type, result))
        return;
    takeOperation(record);
    trace({"Operation: ", operation_});

    // operation_ was already lowered by takeOperation, which is why eventTypeOfLowered is used
    // here.
    result.eventType = eventTypeOfLowered(type, operation_);
    if (result.eventType == 0) {
        trace({"Unknown event type: type=", type, ", operation=", operation_});
        result.skip = SkipReason::UnknownEvent;
        return;
    }
    result.statusType = statusTypeOf(record);
    if (result.statusType == 0) {
        trace({"Unknown status"});
        result.skip = SkipReason::UnknownStatus;
        return;
    }
    if (details_) {
        // recordType is 1 for VREX_AVC and 2 for VREX_NETCTL; no other type gets this far.
        result.recordType = type == "VREX_AVC" ? 1 : 2;
        result.operation = operation_;
        // This is the line without any trailing CR.
        result.record = line;
    }
    result.valid = true;
    if (trace_)
        trace({"Parse successful - container_id: ", escaped(result.containerId), ", type: ", type,
               ", event: ", kindNumber(result.eventType), ", path: ", escaped(result.path),
               ", status: ", kindNumber(result.statusType)});
}

void LogConverter::warnSkipped(int kind, std::string_view why, std::string_view line) {
    if (mayWarn(kind))
        logLimited(Logger::WARN, kind, concat({"Skipping a record ", why, ": ", excerpt(line)}));
}

// While limitsLeft_ holds, every warning may be attempted and the limiting is left to the logger.
// Otherwise warnings_ decides per kind.
bool LogConverter::mayWarn(int kind) { return limitsLeft_ || warnings_.mayWarn(kind); }

void LogConverter::logLimited(Logger::Level level, int kind, std::string text) {
    if (limitsLeft_) {
        logger_.logLimited(level, text, kind);
        return;
    }
    // Status warnings are passed "entry" and the other kinds "warning". The message is logged only
    // when warnings_ admits it.
    if (warnings_.admit(kind, text, kind == kStatusWarnings ? "entry" : "warning"))
        logger_.log(level, text);
}

// On success result.containerId holds the value. On failure result is untouched, apart from skip
// when the field is repeated or too long.
inline bool LogConverter::takeContainerId(AuditRecord &record, ParseResult &result) {
    constexpr std::string_view key = "container_id=";
    size_t at = record.findField(key);
    if (at == npos) {
        trace({"container_id field not found in log, skipping"});
        return false;
    }
    bool quoted;
    size_t valueEnd;
    std::string_view line = record.line();
    std::string_view id = fieldValueAt(line, at + key.size(), &quoted, &valueEnd);
    // Two of them: which container the record is about cannot be told. (A
    // second one starts after the first one's value, if at all.)
    if (record.findField(key, valueEnd) != npos) {
        warnSkipped(kAmbiguousWarnings, "with more than one container_id field", line);
        result.skip = SkipReason::TwoContainerIds;
        return false;
    }
    // An empty value is treated like a missing field: it is only traced, and skip stays None.
    if (id.empty()) {
        trace({"container_id field not found in log, skipping"});
        return false;
    }
    // Checking the length before assign keeps an oversized value from being copied into result.
    if (id.size() > kMaxValueBytes) {
        warnSkipped(kOverlongWarnings, "whose container_id is longer than 4096 bytes", record.line());
        result.skip = SkipReason::FieldTooLong;
        return false;
    }
    result.containerId.assign(id);
    if (trace_)
        trace({"Container ID from container_id field: ", escaped(id)});
    return true;
}

inline bool LogConverter::takeTimestamp(AuditRecord &record, size_t msg, ParseResult &result) {
    // The raw time is read from the position of the first msg field found by parseSteps.
    std::string_view raw = rawTimestampAt(record.line(), msg);
    if (raw.empty()) {
        trace({"No timestamp found"});
        result.skip = SkipReason::BadTime;
        return false;
    }
    // result.second is set even when the cached text is reused.
    std::string_view stamp = timestampView(raw, &result.second);
    // The JSON format writes the year in four digits.
    if (stamp.empty() || (format_ == OutputFormat::Json && !hasRfc3339Form(result.second))) {
        trace({"Failed to convert timestamp"});
        result.skip = SkipReason::BadTime;
        return false;
    }
    if (details_)
        result.millisecond = millisecondOf(raw);
    // stamp points into cachedText_, which the next timestampView call may overwrite, so it is
    // copied here.
    result.timestamp.assign(stamp);
    trace({"Converted timestamp: ", stamp});
    return true;
}

inline bool LogConverter::takePath(AuditRecord &record, std::string_view type, ParseResult &result) {
    std::string_view path;
    bool quoted = false;
    if (type == "VREX_NETCTL") {
        constexpr std::string_view key = "proc_path=";
        size_t at = record.findField(key);
        if (at != npos)
            path = fieldValueAt(record.line(), at + key.size(), &quoted);
    } else if (type == "VREX_AVC") {
        path = avcPath(record, &quoted);
    }
    // A bare hexadecimal value is the kernel's writing of a name with
    // blanks, quotes or unusual bytes; a quoted value is never decoded.
    const bool hex = !quoted && isHexValue(path);
    // The limit applies to the decoded length. A hex value carries two characters per byte, so
    // 8194 hex characters count as 4097 bytes. The check runs before decoding, so an overlong
    // value is never decoded.
    if ((hex ? path.size() / 2 : path.size()) > kMaxValueBytes) {
        warnSkipped(kOverlongWarnings, "whose path is longer than 4096 bytes", record.line());
        result.skip = SkipReason::FieldTooLong;
        return false;
    }
    if (hex) {
        // decoded_ is a member buffer reused for each line; path refers to it until the next
        // decode.
        decodeHex(path, &decoded_);
        path = decoded_;
    }
    // The emptiness test comes after decoding, so it sees the value that will be stored.
    if (path.empty()) {
        trace({"No path found"});
        result.skip = SkipReason::NoPath;
        return false;
    }
    if (trace_ && type == "VREX_NETCTL")
        trace({"NETCTL path extracted from proc_path: ", escaped(path)});
    result.path.assign(path);
    if (trace_)
        trace({"Path: ", escaped(path)});
    return true;
}

// Example: "{ Write Unlink }" gives "writeunlink". Empty braces or a missing brace leave
// operation_ empty, and eventTypeOfLowered then returns 0.
inline void LogConverter::takeOperation(AuditRecord &record) {
    // What stands between the first braces outside quoted values, blanks
    // left out, lower-cased.
    operation_.clear();
    std::string_view line = record.line();
    size_t open = record.findCharOutside('{');
    if (open == npos)
        return;
    size_t close = record.findCharOutside('}', open + 1);
    if (close == npos)
        return;
    // Written in place: room for every byte, then cut to those kept.
    operation_.resize(close - open - 1);
    char *out = operation_.data();
    for (size_t i = open + 1; i < close; ++i)
        if (!isSpace(line[i]))
            *out++ = lowerAscii(line[i]);
    operation_.resize(static_cast<size_t>(out - operation_.data()));
}

// An invalid result gives an empty key.
std::string LogConverter::generateLogHash(const ParseResult &result) const {
    std::string key;
    if (result.valid)
        RepeatFilter::readableKey(result, key);
    return key;
}

bool LogConverter::isRepeat(const ParseResult &result) {
    const RepeatFilter::Verdict verdict = repeats_.check(result);
    // Any verdict other than Repeat, the emptied-cache one included, lets the event through; that
    // verdict is only traced.
    if (verdict == RepeatFilter::Verdict::NewCacheEmptied)
        trace({"Cleared duplicate cache (size limit reached)"});
    return verdict == RepeatFilter::Verdict::Repeat;
}

// The repeat filter is consulted before the kind names are checked. out is cleared only once
// writing begins, so a false return leaves out as it was.
bool LogConverter::convertInto(const ParseResult &result, std::string &out, const RecordPlace *place) {
    if (!result.valid)
        return false;
    trace_ = tracing();
    if (isRepeat(result)) {
        if (logger_.isDebugEnabled()) {
            // The readable key is built into the member key_ only when debug logging is on, so the
            // common path builds nothing.
            RepeatFilter::readableKey(result, key_);
            logger_.log(Logger::DEBUG, concat({"Skipping duplicate log entry: ", escaped(key_)}));
        }
        return false;
    }
    if (!eventName(result.eventType) || !statusName(result.statusType))
        return false;
    out.clear();
    if (format_ == OutputFormat::Json) {
        renderer_.appendJson(result, out, place);
    } else {
        // The line format begins with the converted local time, followed by the renderer's fields.
        out.append(result.timestamp);
        EventRenderer::appendLineFields(result, out);
    }
    trace({"Output: ", out});
    return true;
}

std::string LogConverter::convertToOutputFormat(const ParseResult &result) {
    std::string line;
    // A false return here also yields an empty string, so callers of this form cannot tell a
    // repeat from an invalid result.
    if (!convertInto(result, line))
        line.clear();
    return line;
}

DuplicateCacheState LogConverter::cacheState() const { return repeats_.state(); }

// This gives the filter's state as it would be without this result.
DuplicateCacheState LogConverter::cacheStateWithout(const ParseResult &result) const {
    return repeats_.stateWithout(result);
}

bool LogConverter::restoreCache(const DuplicateCacheState &state) { return repeats_.restore(state); }

void LogConverter::startAfresh() { repeats_.startAfresh(); }

// After the first converted time, this is the offset of the last distinct second converted. Before
// that, it is the offset at the current time.
int64_t LogConverter::utcOffset() const {
    if (haveCachedSecond_)
        return cachedOffset_;
    return localUtcOffset(static_cast<int64_t>(::time(nullptr)));
}

}  // namespace vrex
