// LogConverter's reading of an event's kind (from the record's type and
// operation) and status (from the word after "avc:"), and of the record's
// time into the line format's local time.
#include "convert/converter_text.h"
#include "convert/log_converter.h"

#include "record/audit_record.h"
#include "record/record_fields.h"
#include "record/text_search.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace vrex {

using converter_text::concat;
using converter_text::equalsLowered;
using converter_text::excerpt;
using converter_text::lowerInto;
using fields::parseSeconds;
using fields::statusWord;
using text::npos;

int LogConverter::eventTypeOfLowered(std::string_view type, std::string_view op) {
    // The kernel's own spelling is told without lowering.
    const bool netctl = type == "VREX_NETCTL" || (type != "VREX_AVC" && equalsLowered(type, "vrex_netctl"));
    if (netctl) {
        trace({"Type is VREX_NETCTL -> netctl"});
        return 3;
    }
    if (type == "VREX_AVC" || equalsLowered(type, "vrex_avc")) {
        if (op.find("exec") != npos || op.find("interpret") != npos) {
            trace({"Operation is exec/interpret -> exectl"});
            return 1;
        }
        if (op.find("write") != npos || op.find("truncate") != npos || op.find("setattr") != npos ||
            op.find("unlink") != npos || op.find("rename") != npos) {
            trace({"Operation is write/truncate/setattr/unlink/rename -> filectl"});
            return 2;
        }
    }
    trace({"Unsupported type: ", type});
    return 0;
}

int LogConverter::determineEventType(std::string_view type, std::string_view operation) {
    trace_ = tracing();
    std::string lowered;
    lowerInto(operation, lowered);
    return eventTypeOfLowered(type, lowered);
}

int LogConverter::determineStatusType(std::string_view line) {
    trace_ = tracing();
    AuditRecord record(line, quotes_);
    return statusTypeOf(record);
}

int LogConverter::statusTypeOf(AuditRecord &record) {
    std::string_view line = record.line();
    size_t at = record.findOutside("avc:");
    if (at == npos) {
        trace({"No 'avc:' found in line"});
        return 0;
    }
    std::string_view word = statusWord(line, at + 4);
    trace({"Extracted status word: ", word});
    // The kernel's own two words need no lowering and no search.
    std::string_view lowered = word;
    if (word != "denied" && word != "detect") {
        lowerInto(word, word_);
        lowered = word_;
    }
    if (lowered == "denied" || lowered.find("denied") != npos) {
        trace({"Status mapping (contains denied): ", lowered, " -> enforcing"});
        return 1;
    }
    if (lowered == "detect" || lowered.find("detect") != npos) {
        trace({"Status mapping (contains detect): ", lowered, " -> permissive"});
        return 2;
    }
    // The word and the line are the record's, which a process in a container
    // may have chosen: cut short, and at most a few a minute (the logger
    // shows control bytes escaped in every entry, the traces above too).
    if (mayWarn(kStatusWarnings))
        logLimited(Logger::ERROR, kStatusWarnings,
                   concat({"Unexpected status word (neither denied nor detect): ", excerpt(lowered),
                           " in line: ", excerpt(line)}));
    return 0;
}

std::string_view LogConverter::timestampView(std::string_view text, int64_t *second) {
    // The number that gave the cached second, followed by no further digit,
    // gives it again: most lines share their second with the line before.
    const size_t rawLength = cachedRawLength_;
    if (rawLength > 0 && text.size() >= rawLength && std::memcmp(text.data(), cachedRaw_, rawLength) == 0 &&
        (text.size() == rawLength || text[rawLength] < '0' || text[rawLength] > '9')) {
        *second = cachedSecond_;
        return {cachedText_, cachedLength_};
    }
    int64_t seconds;
    size_t used;
    if (!parseSeconds(text, seconds, &used))
        return {};
    if (seconds > 10000000000LL)
        seconds /= 1000;
    *second = seconds;
    if (haveCachedSecond_ && seconds == cachedSecond_)
        return {cachedText_, cachedLength_};
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (!localtime_r(&t, &local))
        return {};
    size_t length = strftime(cachedText_, sizeof cachedText_, "%b %d %H:%M:%S", &local);
    haveCachedSecond_ = true;
    cachedSecond_ = seconds;
    cachedOffset_ = static_cast<int64_t>(local.tm_gmtoff);
    cachedLength_ = length;
    cachedRawLength_ = used <= sizeof cachedRaw_ ? used : 0;
    std::memcpy(cachedRaw_, text.data(), cachedRawLength_);
    return {cachedText_, cachedLength_};
}

std::string LogConverter::convertTimestamp(std::string_view text) {
    int64_t second;
    return std::string(timestampView(text, &second));
}

}  // namespace vrex
