// Feeds arbitrary bytes to the converter as one audit line, with debug on so
// that every tracing path runs too. The diagnostic log goes to /dev/null.
// Whatever the line holds, an event line that comes out has exactly the
// four separators of the format, in order, and no control byte or invalid
// UTF-8: no value can add a field, end the line or reach a terminal raw.
// Read back as a written line, it is the event it was made of. The same
// holds for its JSON object: valid UTF-8 with no control byte, C1 or
// bidirectional control raw, read back as the same event, by the JSON
// library too, and in the writer's own form, read without the library.
// The JSON object carries the container's names, made of the line's own
// bytes, and reads back the same through both readers. The bytes are read
// as a written line of either format too, and as a JSON line alike with and
// without the JSON library. The JSON details' one walk over the line finds
// each field where the field search finds it.
#include "record/audit_record.h"
#include "identity/event_identity.h"
#include "render/json_record.h"
#include "render/event_json.h"
#include "render/detail_fields.h"
#include "base/event_text.h"
#include "convert/log_converter.h"
#include "base/logger.h"
#include "record/text_search.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxInput = 1 << 16;

// The diagnostic log, open before the converter is made with it.
struct QuietLog {
    QuietLog() { logger.init("/dev/null", true); }
    vrex::Logger logger;
};

// Names as hostile as the line: slices of its bytes (any of them empty,
// so left out, for some lines).
struct LineNames final : vrex::EventNames {
    std::string_view line;
    std::string members;
    std::string_view membersFor(std::string_view) override {
        const std::size_t n = line.size();
        members.clear();
        vrex::appendContainerMembers(&members, line.substr(0, n / 4), line.substr(n / 4, n / 4),
                                     line.substr(n / 2, n / 8), line.substr(n / 2 + n / 8));
        return members;
    }
};

struct Target : QuietLog {
    Target() { converter.setDebugMode(true); }
    vrex::LogConverter converter{logger};
};

// The rendered line is "<time>,container_id=<id>,Event=<kind>,path=<path>,status=<status>".
void checkEventLine(std::string_view out) {
    size_t commas = 0;
    for (unsigned char c : out) {
        if (c < 0x20 || c == 0x7f)
            __builtin_trap();
        commas += c == ',';
    }
    if (commas != 4)
        __builtin_trap();
    size_t at = 0;
    for (std::string_view separator : {",container_id=", ",Event=", ",path=", ",status="}) {
        at = out.find(separator, at);
        if (at == std::string_view::npos)
            __builtin_trap();
        at += separator.size();
    }
    // Valid UTF-8 throughout: escaping it changes nothing but its commas
    // and backslashes.
    std::string plain(out);
    for (char &c : plain)
        if (c == ',' || c == '\\')
            c = '_';
    if (vrex::escaped(plain) != plain)
        __builtin_trap();
}

// The quote index, built 16, 32 or 64 bytes at a time, agrees with the plain
// byte-by-byte one.
void checkQuoteIndex(std::string_view line) {
    const size_t blocks = line.size() / 64 + 1;
    std::vector<uint64_t> fast(2 * blocks), plain(2 * blocks);
    vrex::text::quoteIndex(line.data(), line.size(), fast.data(), fast.data() + blocks);
    vrex::text::quoteIndexPlain(line.data(), line.size(), plain.data(), plain.data() + blocks);
    if (fast != plain)
        __builtin_trap();
}

// The JSON object: no byte below 0x20 or DEL, valid UTF-8 without a
// character the event line escapes (the C1 controls, U+2028 and U+2029, the
// bidirectional controls), and the event it was made of when read back.
void checkJson(std::string_view out, const vrex::LogConverter::ParseResult &result) {
    for (unsigned char c : out)
        if (c < 0x20 || c == 0x7f)
            __builtin_trap();
    std::string plain(out);
    for (char &c : plain)
        if (c == ',' || c == '\\')
            c = '_';
    if (vrex::escaped(plain) != plain)
        __builtin_trap();
    vrex::EventIdentity back, byLibrary;
    if (vrex::parseJsonRecord(out, &back) != vrex::JsonRecord::Event || !(back == vrex::identityOf(result)) ||
        vrex::parseJsonRecordByLibrary(out, &byLibrary) != vrex::JsonRecord::Event || !(byLibrary == back) ||
        !vrex::isWrittenForm(out))
        __builtin_trap();
}

// Any line is read as the JSON library alone reads it, whether or not it
// is in the writer's form.
void checkJsonReaders(std::string_view line) {
    vrex::EventIdentity event, byLibrary;
    vrex::RepeatTally::Entry counted, countedByLibrary;
    vrex::JsonPlace place, placeByLibrary;
    vrex::EventDetails details, detailsByLibrary;
    const vrex::JsonRecord record = vrex::parseJsonRecord(line, &event, &counted, &place, &details);
    if (vrex::parseJsonRecordByLibrary(line, &byLibrary, &countedByLibrary, &placeByLibrary, &detailsByLibrary) !=
            record ||
        (record != vrex::JsonRecord::Other && !(details == detailsByLibrary)) ||
        (record == vrex::JsonRecord::Event && !(event == byLibrary)) ||
        (record == vrex::JsonRecord::Repeats && !(counted == countedByLibrary)) ||
        place.given != placeByLibrary.given ||
        (place.given && (place.seq != placeByLibrary.seq || place.stream != placeByLibrary.stream)))
        __builtin_trap();
}

void checkDetailFields(std::string_view line) {
    static vrex::DetailFields fields;
    static vrex::QuoteIndex index;
    fields.scan(line, true);
    vrex::AuditRecord record(line, index);
    for (int k = 0; k < vrex::DetailFields::Keys; ++k)
        if (fields.at(static_cast<vrex::DetailFields::Key>(k)) != record.findField(vrex::DetailFields::kNames[k]))
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Target target;
    if (size > kMaxInput)
        return 0;
    std::string_view line(reinterpret_cast<const char *>(data), size);
    checkDetailFields(line);
    auto &converter = target.converter;
    auto result = converter.parseLine(line);
    std::string out = converter.convertToOutputFormat(result);
    // What is written must be a complete event line of a valid result.
    if (!out.empty() && !result.valid)
        __builtin_trap();
    if (!out.empty()) {
        checkEventLine(out);
        vrex::EventIdentity back;
        if (!vrex::parseTextEvent(out, vrex::localUtcOffset(result.second), result.second, &back) ||
            !(back == vrex::identityOf(result)))
            __builtin_trap();
    }
    if (result.valid) {
        converter.setDetails(true);
        auto detailed = converter.parseLine(line);
        converter.setDetails(false);
        std::string json;
        static LineNames names;
        names.line = line;
        converter.setEventNames(&names);
        converter.appendJson(detailed, json);
        converter.setEventNames(nullptr);
        if (!detailed.valid)
            __builtin_trap();
        // (A time outside years 0000 to 9999 has no JSON form; the JSON
        // format skips such a record.)
        char stamp[19];
        if (vrex::formatUtcSecond(stamp, detailed.second))
            checkJson(json, detailed);
    }
    vrex::EventIdentity any;
    vrex::parseTextEvent(line, 3600, 1796638780, &any);
    // A repeats record read back gives what it counted, and only as written.
    vrex::RepeatTally::Entry counted;
    if (vrex::parseJsonRecord(line, &any, &counted) == vrex::JsonRecord::Repeats && counted.eventType != 0 &&
        counted.statusType != 0) {
        std::string again;
        vrex::appendRepeatsRecord(&again, "\"h\"", counted.overflow ? nullptr : &counted.containerId, counted.eventType,
                                  counted.statusType, counted.count, 0, 0);
        vrex::RepeatTally::Entry back;
        if (vrex::parseJsonRecord(again, &any, &back) != vrex::JsonRecord::Repeats || !(back == counted))
            __builtin_trap();
    }
    checkJsonReaders(line);
    checkQuoteIndex(line);
    converter.convertTimestamp(line);
    converter.determineStatusType(line);
    converter.extractField(line, "container_id");
    return 0;
}
