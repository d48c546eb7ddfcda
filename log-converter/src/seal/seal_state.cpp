#include "seal/seal_state.h"

#include <charconv>

namespace vrex {

namespace {

constexpr std::string_view kTitle = "vrex-log-converter seal state\n";

// The next line's text after "<name> ", without its newline.
bool takeLine(std::string_view *text, std::string_view name, std::string_view *value) {
    if (text->size() <= name.size() || text->substr(0, name.size()) != name || (*text)[name.size()] != ' ')
        return false;
    const std::size_t end = text->find('\n');
    if (end == std::string_view::npos)
        return false;
    *value = text->substr(name.size() + 1, end - name.size() - 1);
    text->remove_prefix(end + 1);
    return true;
}

// A whole number in its shortest decimal form; the rest of *text after it
// (and after one space when more follows).
bool takeNumber(std::string_view *text, std::uint64_t *value) {
    const std::size_t end = std::min(text->find(' '), text->size());
    const std::string_view digits = text->substr(0, end);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
        return false;
    auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
    if (ec != std::errc() || at != digits.data() + digits.size())
        return false;
    text->remove_prefix(end == text->size() ? end : end + 1);
    return true;
}

// The whole text is the number: takeNumber passes over one space after its
// digits, which at the end of a line would let "1 " read back as "1".
bool wholeNumber(std::string_view text, std::uint64_t *value) {
    return text.find(' ') == std::string_view::npos && takeNumber(&text, value) && text.empty();
}

}  // namespace

std::string formatSealState(const SealState &state) {
    std::string text(kTitle);
    text += "stream " + state.stream + "\n";
    text += "epoch " + std::to_string(state.epoch) + "\n";
    text += "key " + sealHex(state.key) + "\n";
    text += "sealed " + std::to_string(state.sealedSeq) + "\n";
    text += "start " + placeText(state.start, state.start.offset) + "\n";
    text += "previous " + (state.previousSeal.empty() ? std::string("-") : state.previousSeal) + "\n";
    return text;
}

std::optional<SealState> parseSealState(std::string_view text) {
    if (text.substr(0, kTitle.size()) != kTitle)
        return std::nullopt;
    text.remove_prefix(kTitle.size());
    SealState state;
    std::string_view stream, epoch, key, sealed, start, previous;
    if (!takeLine(&text, "stream", &stream) || !takeLine(&text, "epoch", &epoch) || !takeLine(&text, "key", &key) ||
        !takeLine(&text, "sealed", &sealed) || !takeLine(&text, "start", &start) ||
        !takeLine(&text, "previous", &previous) || !text.empty())
        return std::nullopt;
    if (!isStreamId(stream) || !wholeNumber(epoch, &state.epoch) || state.epoch == 0 ||
        !parseSealHex(key, &state.key) || !wholeNumber(sealed, &state.sealedSeq) ||
        !takeNumber(&start, &state.start.device) || !takeNumber(&start, &state.start.inode) ||
        !wholeNumber(start, &state.start.offset))
        return std::nullopt;
    state.stream = std::string(stream);
    if (previous != "-") {
        // The seal that closed the epoch before: of this stream, numbered one
        // less, at the seq recorded.
        const std::optional<SealRecord> seal = parseSealLine(previous);
        if (!seal || seal->stream != state.stream || seal->epoch + 1 != state.epoch || seal->seq != state.sealedSeq)
            return std::nullopt;
        state.previousSeal = std::string(previous);
    } else if (state.epoch != 1 || state.sealedSeq != 0) {
        return std::nullopt;
    }
    return state;
}

}  // namespace vrex
