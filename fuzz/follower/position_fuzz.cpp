// Saved position text, and the event sink's replay state inside it, in two
// ways chosen by the first byte.
//
// Raw text: never crashes; whatever is accepted survives a write and a
// re-read unchanged, and is accepted only exactly as it would be written
// (but for form 2's first line): a damaged or foreign file is never
// trusted. The same holds for the replay state the position carries.
//
// Built position: the rest of the bytes describe a position (fingerprint,
// and maybe a replay state with a duplicate cache, in the current form with
// counts of repeats, in the previous one without, or in form 2); its text
// reads back equal, and that text with one byte changed, or cut short, is
// refused.
#include "follow/position.h"
#include "write/replay_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    std::uint64_t take(int n) {
        std::uint64_t value = 0;
        for (int i = 0; i < n; ++i)
            value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
        return value;
    }
    bool empty() const { return at_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

vrex::SavedPosition build(Bytes &in) {
    vrex::SavedPosition saved;
    const int widths = static_cast<int>(in.take(1));
    auto number = [&](int shift) { return in.take(1 + (widths >> shift & 7)); };
    saved.position = {number(0), number(3), number(5) % (1ull << 40)};
    vrex::ContentFingerprint f;
    const std::uint64_t covered = std::min(saved.position.offset, vrex::kFingerprintBytes);
    f.tailLength = static_cast<std::uint32_t>(covered);
    f.headLength = covered == 0 ? 0 : static_cast<std::uint32_t>(1 + in.take(2) % covered);
    f.head = {in.take(8), in.take(8)};
    f.tail = {in.take(8), in.take(8)};
    saved.fingerprint = f;
    const std::uint64_t replayBits = in.take(1);
    if (replayBits & 1) {
        vrex::ReplayState replay;
        replay.output = {in.take(8), in.take(8), in.take(8)};
        if (!(replayBits & 2)) {
            vrex::ContentFingerprint o;
            const std::uint64_t outCovered = std::min(replay.output.size, vrex::kFingerprintBytes);
            o.tailLength = static_cast<std::uint32_t>(outCovered);
            o.headLength = outCovered == 0 ? 0 : static_cast<std::uint32_t>(1 + in.take(2) % outCovered);
            o.head = {in.take(8), in.take(8)};
            o.tail = {in.take(8), in.take(8)};
            replay.outputFingerprint = o;
            replay.utcOffset =
                static_cast<std::int64_t>(in.take(3) % (2 * vrex::kMaxUtcOffset + 1)) - vrex::kMaxUtcOffset;
            // The current form: counts of repeats, in the tally's order.
            if (replayBits & 4) {
                auto &entries = replay.repeats.emplace();
                const std::size_t named = in.take(1) % 8;
                for (std::size_t i = 0; i <= named; ++i) {
                    vrex::RepeatTally::Entry e;
                    e.overflow = i == named;
                    if (!e.overflow)
                        e.containerId.assign(1 + in.take(1) % 3, static_cast<char>(i));
                    e.eventType = static_cast<int>(1 + in.take(1) % 3);
                    e.statusType = static_cast<int>(1 + in.take(1) % 2);
                    e.count = 1 + in.take(4);
                    const auto span = static_cast<std::uint64_t>(2 * vrex::kMaxRepeatMs + 1);
                    e.fromMs = static_cast<std::int64_t>(in.take(6) % span) - vrex::kMaxRepeatMs;
                    e.toMs = std::min(e.fromMs + static_cast<std::int64_t>(in.take(2)), vrex::kMaxRepeatMs);
                    entries.push_back(e);
                }
            }
        }
        for (auto &byte : replay.cache.key)
            byte = static_cast<std::uint8_t>(in.take(1));
        // Distinct, non-zero digests, as a cache holds them.
        const std::size_t count = in.take(2) % (vrex::kDuplicateCacheLimit + 1);
        for (std::size_t i = 0; i < count && !in.empty(); ++i)
            replay.cache.digests.push_back({in.take(4) << 20 | i, i + 1});
        saved.consumerState = vrex::formatReplayState(replay);
        if (vrex::parseReplayState(saved.consumerState) != replay)
            std::abort();
    }
    return saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 80000)
        return 0;
    if (data[0] % 2 == 0) {
        std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
        auto position = vrex::parsePosition(text);
        if (position) {
            const std::string written = vrex::formatPosition(*position);
            auto again = vrex::parsePosition(written);
            if (!again || !(*again == *position))
                std::abort();
            constexpr std::string_view kFormTwo = "vrex-log-converter position 2\n";
            const bool formTwo = text.substr(0, kFormTwo.size()) == kFormTwo;
            if (position->fingerprint && !formTwo && written != text)
                std::abort();
            if (auto state = vrex::parseReplayState(position->consumerState);
                state && vrex::formatReplayState(*state) != position->consumerState)
                std::abort();
            if (auto state = vrex::parseSinkState(position->consumerState);
                state && vrex::formatSinkState(*state) != position->consumerState)
                std::abort();
        }
        return 0;
    }
    Bytes in(data + 1, size - 1);
    const vrex::SavedPosition saved = build(in);
    const std::string text = vrex::formatPosition(saved);
    auto back = vrex::parsePosition(text);
    if (!back || !(*back == saved))
        std::abort();
    const std::size_t at = static_cast<std::size_t>(in.take(3) % text.size());
    const auto flip = static_cast<char>(1 + in.take(1) % 255);
    std::string damaged = text;
    damaged[at] = static_cast<char>(damaged[at] ^ flip);
    if (vrex::parsePosition(damaged) || vrex::parsePosition(std::string_view(text).substr(0, at)))
        std::abort();
    return 0;
}
