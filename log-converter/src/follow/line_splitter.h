// Cutting the audit log into lines, for the follower and for batch mode alike:
// one limit on a line's length and one warning for a line over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrex {

// The longest line the daemon keeps. A longer one is dropped whole: holding
// it would let one hostile line take any amount of memory.
inline constexpr std::size_t kMaxLineBytes = 10485760;

// The diagnostic log's WARN text for a line over limit bytes in source.
std::string overlongLineWarning(std::size_t limit, std::string_view source);

// Cuts a byte stream into lines. Keeps an unterminated tail until its newline
// arrives; a line longer than maxLine is dropped (reported once, when it
// passes the limit) and the stream resumes after its newline.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLine = kMaxLineBytes) : maxLine_(maxLine) {}

    // Calls onLine(std::string_view) for every line completed by data, and
    // onDrop() for every line that passes the limit; onDrop(std::string_view)
    // when it takes one, given the line's first bytes (at least its first
    // part read, up to its whole length). A line lying whole in data is
    // handed on in place, without a copy.
    template <class OnLine, class OnDrop>
    void feed(std::string_view data, OnLine &&onLine, OnDrop &&onDrop);

    // The end of the input: hands on the unterminated tail as a last line
    // (unless it was dropped) and starts over.
    template <class OnLine>
    void finish(OnLine &&onLine);

    // Bytes fed that belong to no complete line yet (kept or being skipped).
    std::uint64_t pending() const { return pending_; }
    void reset();
    // Ignores everything up to and including the next newline, without
    // counting it as a dropped line (used when starting inside a line).
    void skipToNextLine();

private:
    template <class OnDrop>
    static void dropped(OnDrop &&onDrop, std::string_view head) {
        if constexpr (std::is_invocable_v<OnDrop, std::string_view>)
            onDrop(head);
        else
            onDrop();
    }
    // Feeds bytes that hold no newline.
    template <class OnDrop>
    void keepPart(std::string_view data, OnDrop &&onDrop);
    // rest, up to a newline, ends the line begun in earlier data.
    template <class OnLine, class OnDrop>
    void finishHeldLine(std::string_view rest, OnLine &&onLine, OnDrop &&onDrop);

    std::size_t maxLine_;
    std::string tail_;
    bool discarding_ = false;
    std::uint64_t pending_ = 0;
};

// Bit i set when s[i] is a newline, for the 64 bytes from s. SSE2 is part
// of every x86-64, so this inlines into the loop below without a runtime
// check; 64 bytes at a time find the ends of several short lines at once,
// where a memchr call per line pays its set-up for each.
inline std::uint64_t newlineBits(const char *s) {
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    std::uint64_t bits = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * part));
        bits |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, newline))))
                << (16 * part);
    }
    return bits;
#else
    std::uint64_t bits = 0;
    for (int i = 0; i < 64; ++i)
        bits |= static_cast<std::uint64_t>(s[i] == '\n') << i;
    return bits;
#endif
}

template <class OnLine, class OnDrop>
void LineSplitter::feed(std::string_view data, OnLine &&onLine, OnDrop &&onDrop) {
    const char *const s = data.data();
    const std::size_t size = data.size();
    const std::size_t maxLine = maxLine_;
    const bool held = discarding_ || !tail_.empty();
    bool seen = false;      // a newline was found in data
    std::size_t start = 0;  // where the next line begins
    auto lineEnd = [&](std::size_t at) {
        if (!seen) {
            seen = true;
            if (held) {
                // The line begun in earlier data (held, or being skipped) ends here.
                finishHeldLine(data.substr(0, at), onLine, onDrop);
                pending_ = 0;
                start = at + 1;
                return;
            }
            pending_ = 0;
        }
        // A line lying whole in data, handed on in place.
        const std::size_t length = at - start;
        if (length > maxLine)
            dropped(onDrop, std::string_view(s + start, length));
        else
            onLine(std::string_view(s + start, length));
        start = at + 1;
    };
    std::size_t block = 0;
    for (; block + 64 <= size; block += 64)
        for (std::uint64_t bits = newlineBits(s + block); bits != 0; bits &= bits - 1)
            lineEnd(block + static_cast<std::size_t>(__builtin_ctzll(bits)));
    while (block < size) {
        const void *hit = std::memchr(s + block, '\n', size - block);
        if (!hit)
            break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char *>(hit) - s);
        lineEnd(at);
        block = at + 1;
    }
    if (!seen)
        keepPart(data, onDrop);
    else if (start < size)
        keepPart(data.substr(start), onDrop);
}

template <class OnLine, class OnDrop>
void LineSplitter::finishHeldLine(std::string_view rest, OnLine &&onLine, OnDrop &&onDrop) {
    if (discarding_) {
        discarding_ = false;  // dropped (or skipped) when it began
    } else if (tail_.size() + rest.size() > maxLine_) {
        dropped(onDrop, tail_.empty() ? rest : std::string_view(tail_));
        tail_.clear();
    } else {
        tail_.append(rest);
        onLine(std::string_view(tail_));
        tail_.clear();
    }
}

template <class OnDrop>
void LineSplitter::keepPart(std::string_view data, OnDrop &&onDrop) {
    if (discarding_) {
        pending_ += data.size();
    } else if (tail_.size() + data.size() > maxLine_) {
        discarding_ = true;
        pending_ = tail_.size() + data.size();
        std::string head;
        head.swap(tail_);
        dropped(onDrop, head.empty() ? data : std::string_view(head));
    } else {
        tail_.append(data);
        pending_ = tail_.size();
    }
}

template <class OnLine>
void LineSplitter::finish(OnLine &&onLine) {
    if (!discarding_ && pending_ > 0)
        onLine(std::string_view(tail_));
    reset();
}

}  // namespace vrex
