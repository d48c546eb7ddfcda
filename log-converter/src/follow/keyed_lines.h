// Cutting an audit log into lines for a reader that only wants the lines
// holding one key (batch mode: "container_id=", without which a line is
// never a container event). The key is looked for in the whole read chunk,
// as grep does, and a line is cut out only around a match; the stretches of
// lines between matches are counted, not split. Lines cut by a chunk's
// border, and lines over the limit, go through a LineSplitter as before, so
// that a held line, a dropped line and the last line without a newline are
// handled as the follower handles them.
#pragma once

#include "line_splitter.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace vrex {

namespace keyed {

inline constexpr std::size_t npos = std::string_view::npos;

// Newlines in s[0, len).
std::uint64_t countNewlines(const char *s, std::size_t len);

// Where needle (at least two bytes) first stands in s[0, len), or npos.
// probe is the index of one of its bytes, a rare one, tested beside its
// first and last byte before the whole needle is compared.
std::size_t findKey(const char *s, std::size_t len, std::string_view needle, std::size_t probe);

// The index of needle's byte that is least likely in audit text (not a
// letter, digit or '=' where it can): the probe findKey tests.
std::size_t probeOf(std::string_view needle);

}  // namespace keyed

class KeyedLineSplitter {
public:
    // key: at least two bytes, no newline.
    explicit KeyedLineSplitter(std::string_view key, std::size_t maxLine = kMaxLineBytes)
        : key_(key), probe_(keyed::probeOf(key)), splitter_(maxLine), maxLine_(maxLine) {}

    // As LineSplitter::feed, except that a line lying whole in data that
    // does not hold the key may, instead of going to onLine, be counted by
    // onSkipped(std::uint64_t count). Every line that holds the key, and
    // every line over the limit, goes where LineSplitter sends it. When
    // onLine takes a second argument, a line found by its key is handed on
    // with where the key first stands in it (onLine(line, at)).
    template <class OnLine, class OnDrop, class OnSkipped>
    void feed(std::string_view data, OnLine &&onLine, OnDrop &&onDrop, OnSkipped &&onSkipped);

    template <class OnLine>
    void finish(OnLine &&onLine) {
        splitter_.finish(onLine);
    }
    // Forgets a held line.
    void reset() { splitter_.reset(); }

private:
    std::string_view key_;
    std::size_t probe_;
    LineSplitter splitter_;
    std::size_t maxLine_;
};

template <class OnLine, class OnDrop, class OnSkipped>
void KeyedLineSplitter::feed(std::string_view data, OnLine &&onLine, OnDrop &&onDrop, OnSkipped &&onSkipped) {
    const char *firstNewline = static_cast<const char *>(std::memchr(data.data(), '\n', data.size()));
    // A chunk larger than the limit may hold whole lines over it: those are
    // the splitter's to drop, so such a chunk is split line by line.
    if (!firstNewline || data.size() > maxLine_) {
        splitter_.feed(data, onLine, onDrop);
        return;
    }
    // The first line may end one held from the chunk before.
    const std::size_t first = static_cast<std::size_t>(firstNewline - data.data()) + 1;
    splitter_.feed(data.substr(0, first), onLine, onDrop);
    const char *lastNewline = static_cast<const char *>(memrchr(data.data() + first, '\n', data.size() - first));
    const std::size_t end = lastNewline ? static_cast<std::size_t>(lastNewline - data.data()) + 1 : first;
    // data[first, end): whole lines, each shorter than the chunk and so
    // within the limit.
    const char *base = data.data();
    std::size_t at = first;
    while (at < end) {
        std::size_t hit = keyed::findKey(base + at, end - at, key_, probe_);
        if (hit == keyed::npos) {
            onSkipped(keyed::countNewlines(base + at, end - at));
            break;
        }
        hit += at;
        const char *before = static_cast<const char *>(memrchr(base + at, '\n', hit - at));
        const std::size_t lineStart = before ? static_cast<std::size_t>(before - base) + 1 : at;
        if (lineStart > at)
            onSkipped(keyed::countNewlines(base + at, lineStart - at));
        const char *after = static_cast<const char *>(std::memchr(base + hit, '\n', end - hit));
        const std::size_t lineEnd = static_cast<std::size_t>(after - base);
        const std::string_view line(base + lineStart, lineEnd - lineStart);
        if constexpr (std::is_invocable_v<OnLine, std::string_view, std::size_t>)
            onLine(line, hit - lineStart);
        else
            onLine(line);
        at = lineEnd + 1;
    }
    // The unterminated rest waits in the splitter for its newline.
    if (end < data.size())
        splitter_.feed(data.substr(end), onLine, onDrop);
}

}  // namespace vrex
