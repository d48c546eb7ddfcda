#include "replay_state.h"

#include "saved_text.h"

#include <algorithm>
#include <vector>

namespace vrex {

std::string formatReplayState(const ReplayState &state) {
    const OutputMark &o = state.output;
    const DuplicateCacheState &cache = state.cache;
    std::string text =
        "output " + std::to_string(o.device) + " " + std::to_string(o.inode) + " " + std::to_string(o.size) + "\n";
    if (state.outputFingerprint && state.utcOffset) {
        text += fingerprintLines("output-", *state.outputFingerprint);
        text += "utc-offset " + std::to_string(*state.utcOffset) + "\n";
    }
    text += "cache " + hexOf(cache.key) + " " + std::to_string(cache.digests.size()) + "\n";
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
    if (!in.literal("output ") || !in.number(' ', &out.device) || !in.number(' ', &out.inode) ||
        !in.number('\n', &out.size))
        return std::nullopt;
    if (in.peek("output-")) {
        std::int64_t offset = 0;
        if (!readFingerprint(in, "output-", out.size, &state.outputFingerprint.emplace()) ||
            !in.literal("utc-offset ") || !in.signedNumber('\n', kMaxUtcOffset, &offset))
            return std::nullopt;
        state.utcOffset = offset;
    }
    if (!in.literal("cache ") || !in.key(' ', &state.cache.key) || !in.number('\n', &count) ||
        count > kDuplicateCacheLimit)
        return std::nullopt;
    auto &digests = state.cache.digests;
    digests.resize(count);
    for (KeyDigest &d : digests)
        if (!in.digest('\n', &d) || d == KeyDigest{})
            return std::nullopt;
    if (!in.atEnd())
        return std::nullopt;
    // The cache never holds one digest twice.
    std::vector<KeyDigest> sorted = digests;
    auto less = [](const KeyDigest &a, const KeyDigest &b) {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    };
    std::sort(sorted.begin(), sorted.end(), less);
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return std::nullopt;
    return state;
}

}  // namespace vrex
