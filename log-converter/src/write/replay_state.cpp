/*
 * Writes and reads the line text that the sink saves for a restart: the optional place and left
 * lines, then the replay state (output mark, optional fingerprint, UTC offset and repeats, then
 * the duplicate cache). Each parser walks one SavedTextReader in the same order the matching
 * formatter writes. parseSinkState reads its own lines and hands the rest of the text to
 * parseReplayState. Any bad number, out-of-order or repeated entry, repeated digest or leftover
 * text gives nullopt.
 */
#include "write/replay_state.h"

#include "record/audit_record.h"
#include "follow/saved_text.h"

#include <algorithm>
#include <vector>

namespace vrex {

namespace {

using Entry = RepeatTally::Entry;

// readRepeats refuses entries that are not strictly in before() order, so the vector passed here
// must already be sorted that way.
void appendRepeats(std::string *text, const std::vector<Entry> &entries) {
    text->append("repeats ").append(std::to_string(entries.size())).push_back('\n');
    for (const Entry &e : entries) {
        if (e.overflow)
            text->push_back('-');
        else
            appendHexBytes(text, e.containerId);
        text->append(" " + std::to_string(e.eventType) + " " + std::to_string(e.statusType) + " " +
                     std::to_string(e.count) + " " + std::to_string(e.fromMs) + " " + std::to_string(e.toMs) + "\n");
    }
}

// The order take() gives: by container id, kind and status, the containers
// past the limit last.
bool before(const Entry &a, const Entry &b) {
    // This is a strict order: equal entries give false both ways, which lets readRepeats reject
    // duplicates as well as misordering.
    if (a.overflow != b.overflow)
        return b.overflow;
    if (a.containerId != b.containerId)
        return a.containerId < b.containerId;
    if (a.eventType != b.eventType)
        return a.eventType < b.eventType;
    return a.statusType < b.statusType;
}

bool readRepeats(SavedTextReader &in, std::vector<Entry> *entries) {
    std::uint64_t count = 0;
    // Kinds 1–3 times statuses 1–2 make 6 lines per container, plus 6 for the overflow group,
    // which is what kMaxSavedRepeats allows.
    if (!in.number('\n', &count) || count > kMaxSavedRepeats)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        Entry &e = entries->emplace_back();
        std::uint64_t event = 0, status = 0;
        // An overflow line has "-" in place of an id and keeps the default containerId.
        e.overflow = in.literal("- ");
        if ((!e.overflow && !in.hexBytes(' ', kMaxValueBytes, &e.containerId)) || !in.number(' ', &event) ||
            !in.number(' ', &status) || !in.number(' ', &e.count) || !in.signedNumber(' ', kMaxRepeatMs, &e.fromMs) ||
            !in.signedNumber('\n', kMaxRepeatMs, &e.toMs))
            return false;
        // A zero count or a time span running backwards cannot come from the tally, so it is
        // refused.
        if (event < 1 || event > 3 || status < 1 || status > 2 || e.count == 0 || e.fromMs > e.toMs)
            return false;
        e.eventType = static_cast<int>(event);
        e.statusType = static_cast<int>(status);
        // i indexes the whole vector, so entries must start empty. Two lines with the same id,
        // kind 2 and status 1 fail here.
        if (i > 0 && !before((*entries)[i - 1], e))
            return false;
    }
    return true;
}

// "<device> <inode> <size>\n", after the line's name.
std::string markText(const OutputMark &mark) { return placeText(mark, mark.size) + "\n"; }

bool readMark(SavedTextReader &in, OutputMark *mark) { return readPlace(in, '\n', mark, &mark->size); }

}  // namespace

std::string formatReplayState(const ReplayState &state) {
    const DuplicateCacheState &cache = state.cache;
    std::string text = "output " + markText(state.output);
    // The fingerprint and offset are written only together, and repeats only after them, because
    // the parser looks for repeats only after utc-offset. A state lacking either is written in the
    // oldest form.
    if (state.outputFingerprint && state.utcOffset) {
        text += fingerprintLines("output-", *state.outputFingerprint);
        text += "utc-offset " + std::to_string(*state.utcOffset) + "\n";
        if (state.repeats)
            appendRepeats(&text, *state.repeats);
    }
    text += "cache " + hexOf(cache.key) + " " + std::to_string(cache.digests.size()) + "\n";
    // Reserves 33 bytes for each digest line.
    text.reserve(text.size() + cache.digests.size() * 33);
    for (const KeyDigest &d : cache.digests)
        text.append(hexOf(d)).push_back('\n');
    return text;
}

std::optional<ReplayState> parseReplayState(std::string_view text) {
    SavedTextReader in(text);
    ReplayState state;
    OutputMark &out = state.output;
    std::uint64_t count = 0;
    if (!in.literal("output ") || !readMark(in, &out))
        return std::nullopt;
    // Only the newer forms have lines starting "output-". The fingerprint is checked against the
    // mark's size.
    if (in.peek("output-")) {
        std::int64_t offset = 0;
        if (!readFingerprint(in, "output-", out.size, &state.outputFingerprint.emplace()) ||
            !in.literal("utc-offset ") || !in.signedNumber('\n', kMaxUtcOffset, &offset))
            return std::nullopt;
        state.utcOffset = offset;
        // Without a repeats line this is the previous form, and repeats stays nullopt.
        if (in.literal("repeats ") && !readRepeats(in, &state.repeats.emplace()))
            return std::nullopt;
    }
    // The count is bounded before the resize, so a saved count cannot force a huge allocation.
    if (!in.literal("cache ") || !in.key(' ', &state.cache.key) || !in.number('\n', &count) ||
        count > kDuplicateCacheLimit)
        return std::nullopt;
    auto &digests = state.cache.digests;
    digests.resize(count);
    for (KeyDigest &d : digests)
        if (!in.digest('\n', &d) || d == KeyDigest{})
            return std::nullopt;
    // Leftover text after the last digest is refused.
    if (!in.atEnd())
        return std::nullopt;
    // The cache never holds one digest twice.
    std::vector<KeyDigest> sorted = digests;
    // Sorting only brings equal digests next to each other, where adjacent_find finds them with
    // ==.
    auto less = [](const KeyDigest &a, const KeyDigest &b) {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    };
    std::sort(sorted.begin(), sorted.end(), less);
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return std::nullopt;
    return state;
}

std::string formatSinkState(const SinkState &state) {
    std::string text;
    if (state.place)
        text = "place " + state.place->stream + " " + std::to_string(state.place->next) + "\n";
    if (state.left)
        text += "left " + markText(*state.left);
    if (state.replay)
        text += formatReplayState(*state.replay);
    return text;
}

std::optional<SinkState> parseSinkState(std::string_view text) {
    SinkState state;
    SavedTextReader in(text);
    if (in.literal("place ")) {
        RecordPlace &place = state.place.emplace();
        const std::size_t from = in.offset();
        // Checks that the fixed-length id and its space are present before substr. literal then
        // consumes them from the reader.
        if (text.size() < from + kStreamIdLength + 1 || text[from + kStreamIdLength] != ' ')
            return std::nullopt;
        place.stream = text.substr(from, kStreamIdLength);
        if (!isStreamId(place.stream) || !in.literal(place.stream + " ") || !in.number('\n', &place.next) ||
            place.next == 0)
            return std::nullopt;
    }
    if (in.literal("left ")) {
        if (!readMark(in, &state.left.emplace()))
            return std::nullopt;
    }
    // The reader keeps its own view of the text, so this trims what it has consumed and
    // parseReplayState starts at "output ".
    text.remove_prefix(in.offset());
    // A place or left line with nothing after it is a clean stop, with no replay. Empty text falls
    // through to parseReplayState, which needs "output " and so gives nullopt.
    if (text.empty() && (state.place || state.left))
        return state;
    if (!(state.replay = parseReplayState(text)))
        return std::nullopt;
    return state;
}

}  // namespace vrex
