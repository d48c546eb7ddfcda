#include "report/report_scan.h"

#include "base/byte_words.h"
#include "base/key_digest.h"
#include "base/sse2.h"
#include "identity/event_identity.h"
#include "render/json_fields.h"
#include "render/json_record.h"

#include <cstring>

namespace vrex {

// The room, made as large as the line when the first escaped string is
// met: a string's bytes are never more than its text, so it is never moved
// under the views of it (finish makes sure). Lines longer than
// kQuickRoomLimit take none.
bool QuickRoom::ready() {
    if (data)
        return true;
    if (!text || lineSize > kQuickRoomLimit)
        return false;
    text->clear();
    text->reserve(lineSize);
    data = text->data();
    return true;
}

namespace {

// True when byte c may stand in a string as itself in every reading:
// printable ASCII but the quote and the backslash.
bool plainByte(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

// How many of a little-endian word's eight bytes, from its first, are
// ASCII digits (8: all). A byte is flagged when it is below '0' (its
// subtraction wraps), above '9' (its addition reaches the top bit) or
// past 0x7f; a borrow or carry only reaches the bytes after a flagged one.
inline unsigned leadingDigits(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::uint64_t flagged = (word | (word - '0' * kOnes) | (word + 0x46 * kOnes)) & (0x80 * kOnes);
    return flagged ? static_cast<unsigned>(__builtin_ctzll(flagged)) / 8 : 8;
}

// The value of a word's first count digits (count below 8, all digits).
inline std::uint64_t digitsValue(std::uint64_t word, unsigned count) {
    if (count == 0)
        return 0;
    // The digits moved to the word's top bytes, the bytes before them zero:
    // leading zeros, which add nothing. Then pairs, fours and eights summed.
    std::uint64_t x = (word - 0x3030303030303030ull) << (8 * (8 - count));
    x = (x * 10 + (x >> 8)) & 0x00ff00ff00ff00ffull;
    x = (x * 100 + (x >> 16)) & 0x0000ffff0000ffffull;
    x = (x * 10000 + (x >> 32)) & 0xffffffffull;
    return x;
}

// A cursor over the line. Every step either takes what it expects off the
// front or fails, leaving the line to the full reader.
class Cursor {
public:
    Cursor(std::string_view line, QuickRoom *room)
        : begin_(line.data()), at_(line.data()), end_(line.data() + line.size()), room_(room) {}
    std::string_view rest() const { return {at_, static_cast<std::size_t>(end_ - at_)}; }

    // The key text the writer writes there, compared in place a word at a
    // time (a key is asked of every line, mostly where it is).
    template <std::size_t N>
    bool literal(const char (&text)[N]) {
        constexpr std::size_t n = N - 1;
        if (static_cast<std::size_t>(end_ - at_) < n || !words::sameBytes<n>(at_, text))
            return false;
        at_ += n;
        return true;
    }
    // A string. Printable ASCII without a backslash up to its closing
    // quote is the bytes it stands for in every reading, a view of the
    // line; a string with anything else is read by the writer's form's own
    // rule into the room (without one, the line is left).
    bool string(std::string_view *value) {
        if (at_ == end_ || *at_ != '"')
            return false;
        const char *from = at_ + 1, *p = from;
#if defined(__SSE2__)
        // Sixteen bytes at a time up to the first that is not plain.
        const __m128i below = _mm_set1_epi8(0x20), above = _mm_set1_epi8(0x7e), quote = _mm_set1_epi8('"'),
                      slash = _mm_set1_epi8('\\');
        // Signed compares: a byte of 0x80 or more is negative, below 0x20.
        const auto stops = [&](const char *at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpgt_epi8(v, above)),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
            return static_cast<unsigned>(_mm_movemask_epi8(stop));
        };
        for (;; p += 16) {
            if (end_ - p >= 16) {
                if (const unsigned found = stops(p)) {
                    p += __builtin_ctz(found);
                    break;
                }
                continue;
            }
            // Fewer than 16 bytes to the line's end: its last 16, the bytes
            // before p left out, when the line has as many.
            const auto left = static_cast<unsigned>(end_ - p);
            if (left != 0 && end_ - begin_ >= 16) {
                const unsigned found = stops(end_ - 16) >> (16 - left);
                p = found ? p + __builtin_ctz(found) : end_;
            }
            break;
        }
#endif
        while (p != end_ && plainByte(*p))
            ++p;
        if (p != end_ && *p == '"') {
            *value = std::string_view(from, static_cast<std::size_t>(p - from));
            at_ = p + 1;
            return true;
        }
        return p != end_ && room_ && room_->ready() && writtenString(value);
    }
    // A key the writer may leave out and its string: none given, empty.
    template <std::size_t N>
    bool optional(const char (&key)[N], std::string_view *value) {
        if (literal(key))
            return string(value);
        *value = {};
        return true;
    }
    bool string() {
        std::string_view ignored;
        return string(&ignored);
    }
    // A string of N bytes that begins with the M bytes at last (held: they
    // were read well): the line's stream or time where it is the line
    // before's, taken without a scan. Its bytes are plain when the M are and
    // the rest are checked by the reading of the text; anything else is
    // taken no step (plain reads it).
    template <std::size_t N, std::size_t M>
    bool knownPrefix(const char *last, bool held, std::string_view *value) {
        if (!held || static_cast<std::size_t>(end_ - at_) < N + 2 || at_[0] != '"' || at_[N + 1] != '"' ||
            !words::sameBytes<M>(at_ + 1, last))
            return false;
        *value = std::string_view(at_ + 1, N);
        at_ += N + 2;
        return true;
    }
    // A string the writer writes without an escape.
    bool plain(std::string_view *value) {
        const char *from = at_;
        return string(value) && static_cast<std::size_t>(at_ - from) == value->size() + 2;
    }
    // A count as the writer writes it; its digits into *digits. Nothing is
    // taken when there is none.
    bool count(std::uint64_t *value, std::string_view *digitsOut = nullptr) {
        const char *from = at_;
        // The value summed as the digits are found (it wraps past 19 digits,
        // which are read again below).
        std::uint64_t n = 0;
        // Up to eight digits in one word, when eight bytes are left: most
        // numbers (seq, pid, ports, serial) are read in one step.
        if (end_ - at_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at_, 8);
            if (const unsigned digits = leadingDigits(word); digits < 8) {
                at_ += digits;
                n = digitsValue(word, digits);
                return counted(from, n, value, digitsOut);
            }
        }
        for (unsigned digit;
             at_ != end_ && (digit = static_cast<unsigned>(static_cast<unsigned char>(*at_)) - unsigned{'0'}) <= 9;
             ++at_)
            n = n * 10 + digit;
        return counted(from, n, value, digitsOut);
    }
    // The count read from from to at_, its value n (when it has at most 19
    // digits), checked as the writer writes counts.
    bool counted(const char *from, std::uint64_t n, std::uint64_t *value, std::string_view *digits) {
        const std::string_view text(from, static_cast<std::size_t>(at_ - from));
        // Up to 19 digits always fit in 64 bits; longer ones go the long
        // way, which tells whether they fit.
        bool read = !text.empty() && (text[0] != '0' || text.size() == 1);
        if (read && text.size() <= 19) {
            *value = n;
        } else if (read) {
            read = readCount(text, value);
        }
        if (!read) {
            at_ = from;  // as it was, for a string in its place
            return false;
        }
        if (digits)
            *digits = text;
        return true;
    }
    bool atEnd() const { return at_ == end_; }

private:
    bool writtenString(std::string_view *value) {
        thread_local std::string scratch;
        std::string_view rest = this->rest();
        if (!json_line::readWrittenString(&rest, value, room_->text, &scratch))
            return false;
        at_ = rest.data();
        return true;
    }

    const char *begin_;
    const char *at_;
    const char *end_;
    QuickRoom *room_;
};

// The last time's second and the last stream read well, which the lines
// after them mostly share: "YYYY-MM-DDTHH:MM:SS" and 32 hex digits.
constexpr std::size_t kSecondLength = 19, kTimeLength = 24;
thread_local char lastSecondText[kSecondLength];
thread_local std::int64_t lastSecond = 0;
thread_local bool secondHeld = false;
thread_local char lastStream[kStreamIdLength];
thread_local bool streamHeld = false;

// readJsonTime, the last time's second kept: the lines of a second share
// all but its milliseconds, whose form alone is then checked.
bool timeOf(std::string_view text, std::int64_t *second) {
    const auto digit = [&text](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
    if (secondHeld && text.size() == kTimeLength && words::sameBytes<kSecondLength>(text.data(), lastSecondText) &&
        text[19] == '.' && digit(20) && digit(21) && digit(22) && text[23] == 'Z') {
        *second = lastSecond;
        return true;
    }
    if (!readJsonTime(text, second))
        return false;
    std::memcpy(lastSecondText, text.data(), kSecondLength);
    lastSecond = *second;
    secondHeld = true;
    return true;
}

// isStreamId, the last stream found one kept: a log holds few runs.
bool streamId(std::string_view text) {
    if (streamHeld && text.size() == kStreamIdLength && words::sameBytes<kStreamIdLength>(text.data(), lastStream))
        return true;
    if (!isStreamId(text))
        return false;
    std::memcpy(lastStream, text.data(), kStreamIdLength);
    streamHeld = true;
    return true;
}

}  // namespace

bool QuickEvent::start(std::string_view line, EventView *e) {
    e->streamGiven = false;
    e->stream = {};
    e->foundContainer = nullptr;  // a new event: nothing found of it yet
    e->foundHost = nullptr;
    e->foundPath = UINT32_MAX;
    e->remoteHashed = false;
    e->foundOperation = e->foundProgram = UINT32_MAX;
    room_.lineSize = line.size();
    room_.data = nullptr;
    Cursor c(line, &room_);
    if (!c.literal("{\"record\":\"event\""))
        return false;
    e->seq = 0;
    e->line = line;
    if (c.literal(",\"seq\":") &&
        (!c.count(&e->seq) || !c.literal(",\"stream\":") ||
         !(c.knownPrefix<kStreamIdLength, kStreamIdLength>(lastStream, streamHeld, &e->stream) || c.plain(&e->stream))))
        return false;
    std::string_view time;
    if (!c.literal(",\"time\":") ||
        !(c.knownPrefix<kTimeLength, kSecondLength>(lastSecondText, secondHeld, &time) || c.plain(&time)) ||
        !c.literal(",\"host\":") || !c.string(&e->host) || !c.literal(",\"container_id\":") ||
        !c.string(&e->containerId))
        return false;
    rest_ = c.rest();
    time_ = time;
    return true;
}

bool QuickEvent::finish(EventView *e) {
    Cursor c(rest_, &room_);
    std::uint64_t number = 0;
    std::string_view event, status;
    if (!c.optional(",\"container_name\":", &e->containerName) || !c.optional(",\"image\":", &e->image) ||
        !c.optional(",\"pod\":", &e->pod) || !c.optional(",\"namespace\":", &e->kubeNamespace))
        return false;
    if (!c.literal(",\"event\":") || !c.plain(&event) || !c.literal(",\"status\":") || !c.plain(&status) ||
        !c.literal(",\"path\":") || !c.string(&e->path))
        return false;
    if (!c.optional(",\"remote_addr\":", &e->remoteAddr))
        return false;
    e->remotePort = {};
    // A port is a count or, when it is no port number, a string; the full
    // reader gives a count as its digits.
    const auto port = [&c, &number](std::string_view *digits) { return c.count(&number, digits) || c.string(digits); };
    std::string_view ignored;
    if ((c.literal(",\"remote_port\":") && !port(&e->remotePort)) || (c.literal(",\"local_addr\":") && !c.string()) ||
        (c.literal(",\"local_port\":") && !port(&ignored)) || (c.literal(",\"protocol\":") && !c.string()))
        return false;
    if (!c.literal(",\"operation\":") || !c.string(&e->operation))
        return false;
    e->pidGiven = c.literal(",\"pid\":");
    e->pid = 0;
    if ((e->pidGiven && !c.count(&e->pid)) || !c.optional(",\"comm\":", &e->comm) ||
        !c.optional(",\"exe\":", &e->exe) || (c.literal(",\"serial\":") && !c.count(&number)) ||
        (c.literal(",\"type\":") && !c.string()) || !c.literal("}") || !c.atEnd())
        return false;
    if (room_.data && room_.text->data() != room_.data)
        return false;
    // What the full reader asks of an event.
    e->streamGiven = !e->stream.empty() && streamId(e->stream);
    e->eventType = eventTypeNamed(event);
    e->statusType = statusTypeNamed(status);
    e->detailed = true;
    return e->eventType != 0 && e->statusType != 0 && !e->containerId.empty() && !e->path.empty() &&
           timeOf(time_, &e->second);
}

bool scanWrittenEvent(std::string_view line, EventView *event, std::string *room) {
    QuickEvent quick(room);
    return quick.start(line, event) && quick.finish(event);
}

bool scanSeal(std::string_view line, SealView *seal) {
    Cursor c(line, nullptr);
    seal->line = line;
    std::uint64_t epoch = 0;
    std::string_view mac;
    return c.literal("{\"record\":\"seal\",\"seq\":") && c.count(&seal->seq) && c.literal(",\"stream\":") &&
           c.plain(&seal->stream) && isStreamId(seal->stream) && c.literal(",\"epoch\":") && c.count(&epoch) &&
           c.literal(",\"records\":") && c.count(&seal->records) && c.literal(",\"mac\":") && c.plain(&mac) &&
           mac.size() == 64 && c.literal("}") && c.atEnd() && seal->records <= seal->seq;
}

}  // namespace vrex
