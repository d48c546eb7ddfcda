// The event sink's replay state, in the text the follower saves with its
// position: read back exactly as written, in the form earlier runs wrote
// too, and nothing else accepted.
#include "follow/position.h"
#include "write/replay_state.h"

#include <gtest/gtest.h>

#include <functional>

namespace vrex {
namespace {

// Builds a state with every field set: cache key bytes 0xa0 to 0xaf, written as "a0a1...af", and
// digests {i*7919+1, ~i}, which for 3 digests give {1, ~0}, {7920, ~1} and {15839, ~2}, all
// distinct and none zero.
ReplayState someState(std::size_t digests) {
    ReplayState state;
    state.output = {2050, 77, 123456};
    state.outputFingerprint = ContentFingerprint{80, {5, 6}, 4096, {7, 8}};
    state.utcOffset = -18000;
    for (std::uint8_t i = 0; i < 16; ++i)
        state.cache.key[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (std::size_t i = 0; i < digests; ++i)
        state.cache.digests.push_back({i * 7919 + 1, ~i});
    return state;
}

// The current form: with the counts of repeats not yet written, among them
// a container id no line or word could hold as it is, and the containers
// past the tally's limit.
ReplayState withRepeats() {
    // The first id is built with an explicit length of 6 because it holds a NUL byte; it is
    // written as the hex of its bytes, "6120620a00ff". After the id come kind, status, count,
    // first time and last time, so "-5 8" spans a negative first time. The last entry, flagged
    // true with no id, is written with "-" where an id would be.
    ReplayState state = someState(2);
    state.repeats = {{false, std::string("a b\n\0\xff", 6), 1, 2, 3, -5, 8},
                     {false, "c", 2, 1, 1, 7, 7},
                     {false, "c", 3, 1, 4, 1700000008100, 1700000009999},
                     {true, "", 2, 1, 9, 1, 2}};
    return state;
}

// Position files as the previous version of the daemon wrote them, in form
// 3 and in form 2, with the same state.
constexpr std::string_view kFormThreeFile = "vrex-log-converter position 3\n"
                                            "input 2049 131075 987654321\n"
                                            "head 80 00000000000000020000000000000001\n"
                                            "tail 4096 00000000000000040000000000000003\n"
                                            "output 2050 77 123456\n"
                                            "output-head 80 00000000000000060000000000000005\n"
                                            "output-tail 4096 00000000000000080000000000000007\n"
                                            "utc-offset -18000\n"
                                            "cache a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 2\n"
                                            "00000000000000090000000000000001\n"
                                            "000000000000000a0000000000000002\n"
                                            "check e468f4e048701549bfb52ec6ac1fffee\n";
// Form 2 lacks the output-head, output-tail and utc-offset lines. Each 128-bit value is written as
// two 16-digit halves, second member first, so "00000000000000090000000000000001" is the digest
// {1, 9}.
constexpr std::string_view kFormTwoFile = "vrex-log-converter position 2\n"
                                          "input 2049 131075 987654321\n"
                                          "head 80 00000000000000020000000000000001\n"
                                          "tail 4096 00000000000000040000000000000003\n"
                                          "output 2050 77 123456\n"
                                          "cache a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 2\n"
                                          "00000000000000090000000000000001\n"
                                          "000000000000000a0000000000000002\n"
                                          "check f530381268f68a8546fac4d4f8b599c9\n";

TEST(ReplayStateText, PositionFilesOfEarlierRunsLoadAndTheCurrentFormIsWrittenAlike) {
    // someState(0) matches the files' output, fingerprint, offset and cache key; only the two
    // digest lines need adding.
    ReplayState expected = someState(0);
    expected.cache.digests = {{1, 9}, {2, 10}};
    auto three = parsePosition(kFormThreeFile);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->position, (FilePosition{2049, 131075, 987654321}));
    EXPECT_EQ(parseReplayState(three->consumerState), expected) << "no repeats: its cache is of the older key";
    SavedPosition again = *three;
    // Formatting the parsed state again with the same position must give the file back byte for
    // byte, its check line included.
    again.consumerState = formatReplayState(expected);
    EXPECT_EQ(formatPosition(again), kFormThreeFile) << "that form is written back alike";

    auto two = parsePosition(kFormTwoFile);
    ASSERT_TRUE(two.has_value());
    // Form 2's state is the same minus the two fields it cannot hold, which parse as absent.
    expected.outputFingerprint.reset();
    expected.utcOffset.reset();
    EXPECT_EQ(parseReplayState(two->consumerState), expected) << "form 2 has no fingerprint and no UTC offset";
}

// Each state must parse back equal: far pushes output numbers to UINT64_MAX, the cache to its
// limit and the offset to its maximum; empty has a default fingerprint and the most negative
// offset; noRepeats holds an empty repeats list, which must stay distinct from having none.
TEST(ReplayStateText, BothFormsRoundTripIncludingExtremes) {
    ReplayState older = someState(2);
    older.outputFingerprint.reset();
    older.utcOffset.reset();
    ReplayState far = someState(kDuplicateCacheLimit);
    far.output = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    far.outputFingerprint = ContentFingerprint{1, {1, 1}, 4096, {2, 2}};
    far.utcOffset = kMaxUtcOffset;
    ReplayState empty;
    empty.outputFingerprint = ContentFingerprint{};
    empty.utcOffset = -kMaxUtcOffset;
    ReplayState noRepeats = someState(1);
    noRepeats.repeats.emplace();
    for (const ReplayState &state : {someState(0), older, far, empty, withRepeats(), noRepeats}) {
        const std::string text = formatReplayState(state);
        EXPECT_EQ(parseReplayState(text), state) << text;
    }
    // A fingerprint is written as output-head and output-tail lines; a state without one writes
    // neither.
    EXPECT_NE(formatReplayState(someState(0)).find("\noutput-head 80 "), std::string::npos);
    EXPECT_EQ(formatReplayState(older).find("output-"), std::string::npos);
    // The repeats section opens with its count of entries, one per line, the first starting with
    // the six-byte id in hex.
    EXPECT_NE(formatReplayState(withRepeats()).find("\nrepeats 4\n6120620a00ff 1 2 3 -5 8\n"), std::string::npos);
}

// What the sink saves, the follower loads: with the cache full and every
// container the tally counts apart repeating in all kinds and statuses, the
// position still reads back whole, and no count is left out of it.
TEST(ReplayStateText, TheFullestStateFitsTheReadablePosition) {
    // Every container the tally holds gets all 3 kinds times 2 statuses, with 64-character ids and
    // the earliest time allowed, so 6 entries per container.
    RepeatTally tally;
    for (std::size_t c = 0; c < kRepeatTallyContainers; ++c)
        for (int kind = 1; kind <= 3; ++kind)
            for (int status = 1; status <= 2; ++status)
                tally.add(std::string(60, 'f') + std::to_string(1000 + c), kind, status, -kMaxRepeatMs);
    ReplayState state = someState(kDuplicateCacheLimit);
    state.output = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    // peek is handed the byte budget that saved repeats may take.
    state.repeats = tally.peek(kSavedRepeatsBytes);
    std::uint64_t saved = 0;
    // Counts are summed before they and the last times are widened to their maximum, so the text
    // is as long as any state can make it while the sum still shows what the tally saved.
    for (RepeatTally::Entry &e : *state.repeats) {
        saved += e.count;
        e.count = UINT64_MAX;
        e.toMs = kMaxRepeatMs;
    }
    // Six per container means every add made it into the saved list.
    EXPECT_EQ(saved, 6 * kRepeatTallyContainers);
    SavedPosition position;
    position.position = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    position.fingerprint = ContentFingerprint{4096, {1, 2}, 4096, {3, 4}};
    position.consumerState = formatReplayState(state);
    const std::string text = formatPosition(position);
    auto back = parsePosition(text);
    // The position, every number at its widest, must still be accepted; its size is printed if it
    // is not.
    ASSERT_TRUE(back.has_value()) << text.size() << " bytes";
    EXPECT_EQ(parseReplayState(back->consumerState), state);
}

// States whose text this program never writes: a forger's, or a bug's.
TEST(ReplayStateText, ForeignStatesAreRejected) {
    // Three digests make the cache line end " 3\n", the anchor the digest count edits replace.
    const std::string base = formatReplayState(someState(3));
    // Each case swaps the first occurrence of one piece of valid text, so every text differs from
    // a valid one in a single spot.
    auto replaced = [&base](std::string from, std::string to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    ReplayState twice = someState(2);
    // A duplicated digest and a default digest are built as states and formatted rather than
    // edited as text.
    twice.cache.digests[1] = twice.cache.digests[0];
    ReplayState zero = someState(2);
    zero.cache.digests[0] = KeyDigest{};
    const std::vector<std::pair<const char *, std::string>> foreign = {
        {"upper-case hexadecimal", replaced("cache a0a1", "cache A0A1")},
        {"more digests than the cache holds", replaced(" 3\n", " 1001\n")},
        {"fewer digest lines than counted", replaced(" 3\n", " 4\n")},
        {"more digest lines than counted", replaced(" 3\n", " 2\n")},
        {"an unknown line", replaced("output ", "extra 1\noutput ")},
        {"a UTC offset no zone has", replaced("utc-offset -18000", "utc-offset 90001")},
        {"a UTC offset of minus zero", replaced("utc-offset -18000", "utc-offset -0")},
        {"an output head longer than its size", replaced("output 2050 77 123456", "output 2050 77 40")},
        {"a fingerprint without the UTC offset", replaced("utc-offset -18000\n", "")},
        {"one digest twice", formatReplayState(twice)},
        {"a zero digest (never stored)", formatReplayState(zero)},
        {"nothing", ""},
    };
    // Every text in the list must fail to parse.
    for (const auto &[what, text] : foreign)
        EXPECT_FALSE(parseReplayState(text).has_value()) << what;

    // Counts this program never saves.
    const std::string counted = formatReplayState(withRepeats());
    // The same single-spot edits, on a state that has repeats.
    auto changed = [&counted](std::string from, std::string to) {
        std::string text = counted;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // "63" is the hex of "c", so "63 2 1 1" picks the entry of kind 2, status 1 and count 1; the
    // edits push one field out of range, break the id's hex, repeat a kind and status for one id,
    // put id "00" last, or set a last time beyond the year 9999.
    const std::vector<std::pair<const char *, std::string>> counts = {
        {"a kind no event has", changed("63 2 1 1", "63 4 1 1")},
        {"a status no event has", changed("63 2 1 1", "63 2 3 1")},
        {"a count of none", changed("63 2 1 1 7", "63 2 1 0 7")},
        {"a first time after the last", changed(" 3 -5 8", " 3 9 8")},
        {"upper-case hexadecimal", changed("6120620a00ff", "6120620A00FF")},
        {"an odd number of digits", changed("\n63 ", "\n630 ")},
        {"an empty id", changed("\n63 ", "\n ")},
        {"one count twice", changed("\n63 3 1", "\n63 2 1")},
        {"out of order", changed("\n- 2 1", "\n00 2 1")},
        {"fewer lines than counted", changed("repeats 4", "repeats 5")},
        {"a time past the year 9999", changed(" 1700000009999\n", " 253402300800001\n")},
        {"counts without the output's fingerprint", "output 1 2 3\nrepeats 0\ncache " + std::string(32, '0') + " 0\n"},
    };
    for (const auto &[what, text] : counts)
        EXPECT_FALSE(parseReplayState(text).has_value()) << what;
}

// The numbering saved with the state: alone (a clean stop), before a replay
// state, or absent (the previous version's text, which still loads).
TEST(SinkStateText, PlaceRoundTripsAloneBeforeAReplayOrAbsent) {
    // A place pairs a new stream id with the largest sequence number.
    const RecordPlace place{newStreamId(), UINT64_MAX};
    // A SinkState holds an optional place, an optional replay state and, where given, where the
    // output ended; a clean stop has no replay state, a crash has both.
    const std::vector<std::pair<const char *, SinkState>> states = {
        {"a clean stop", {place, std::nullopt}},
        {"a clean stop, where the output ended", {place, std::nullopt, OutputMark{64768, 12, 0}}},
        {"a clean stop in the line format", {std::nullopt, std::nullopt, OutputMark{1, UINT64_MAX, 5}}},
        {"a crash", {RecordPlace{place.stream, 1}, withRepeats()}},
        {"the previous version's", {std::nullopt, withRepeats()}},
    };
    for (const auto &[name, state] : states) {
        const std::string text = formatSinkState(state);
        EXPECT_EQ(parseSinkState(text), state) << name << ":\n" << text;
    }
    EXPECT_EQ(formatSinkState({std::nullopt, withRepeats()}), formatReplayState(withRepeats()))
        << "without a place, the text is the previous version's";
}

// A place line holds a stream id of exactly kStreamIdLength characters, not upper-case, and a
// sequence from 1 to 2^64-1 without a leading zero; it must come first and only once, and a "left"
// line needs three numbers and follows the place.
TEST(SinkStateText, MalformedPlacesAreRejected) {
    const std::string stream = newStreamId();
    const std::string replay = formatReplayState(someState(1));
    const std::vector<std::pair<const char *, std::string>> foreign = {
        {"a short stream", "place " + stream.substr(1) + " 5\n"},
        {"a long stream", "place " + stream + "0 5\n"},
        {"an upper-case stream", "place " + std::string(kStreamIdLength, 'A') + " 5\n"},
        {"seq 0", "place " + stream + " 0\n"},
        {"a leading zero", "place " + stream + " 05\n"},
        {"a seq past 2^64", "place " + stream + " 18446744073709551616\n"},
        {"no seq", "place " + stream + "\n"},
        {"the place after the replay state", replay + "place " + stream + " 5\n"},
        {"the place twice", "place " + stream + " 5\nplace " + stream + " 5\n"},
        {"where the output ended, short", "place " + stream + " 5\nleft 1 2\n"},
        {"where the output ended, before the place", "left 1 2 3\nplace " + stream + " 5\n"},
    };
    for (const auto &[name, text] : foreign)
        EXPECT_FALSE(parseSinkState(text).has_value()) << name;
}

}  // namespace
}  // namespace vrex
