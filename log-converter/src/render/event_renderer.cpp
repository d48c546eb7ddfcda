#include "render/event_renderer.h"

#include "record/audit_record.h"
#include "identity/event_identity.h"
#include "render/event_json.h"
#include "base/event_text.h"
#include "record/text_search.h"
#include "render/detail_fields.h"
#include "base/sse2.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace vrex {

namespace {

using text::findChar;
using text::npos;

// An event's JSON text written at a pointer into a buffer kept from event to
// event: one check of the room for each piece rather than each append's, and
// no zeroing (the buffer only grows).
class EventText {
public:
    explicit EventText(std::string &buffer) : buffer_(buffer), at_(buffer.data()), end_(at_ + buffer.size()) {}

    // Room for size more bytes at the end of the text.
    char *room(size_t size) {
        if (static_cast<size_t>(end_ - at_) < size)
            grow(size);
        return at_;
    }
    // Inlined, so that a constant key is copied in a move or two.
    [[gnu::always_inline]] void put(std::string_view text) {
        if (text.empty())  // perhaps no bytes at all (a null view)
            return;
        std::memcpy(room(text.size()), text.data(), text.size());
        at_ += text.size();
    }
    void putJsonString(std::string_view text) { at_ = writeJsonString(room(jsonStringRoom(text.size())), text); }
    // The number parseUnsigned read from digits: the digits themselves
    // unless they start with a zero that JSON does not write.
    void putNumber(std::string_view digits, uint64_t number) {
        if (digits.size() == 1 || digits[0] != '0')
            put(digits);
        else
            putNumber(number);
    }
    void putNumber(uint64_t number) {
        char *at = room(20);
        at_ = std::to_chars(at, at + 20, number).ptr;
    }
    // Takes size bytes written at room() into the text.
    void advance(size_t size) { at_ += size; }
    std::string_view text() const { return {buffer_.data(), static_cast<size_t>(at_ - buffer_.data())}; }

private:
    void grow(size_t size) {
        const size_t used = static_cast<size_t>(at_ - buffer_.data());
        buffer_.resize(std::max(2 * buffer_.size(), used + size + 1024));
        at_ = buffer_.data() + used;
        end_ = buffer_.data() + buffer_.size();
    }

    std::string &buffer_;
    char *at_;
    char *end_;
};

// A whole number of decimal digits that fits in 64 bits.
bool parseUnsigned(std::string_view text, uint64_t *value) {
    if (text.empty())
        return false;
    uint64_t v = 0;
    // Nineteen digits or fewer cannot overflow: no test on each.
    if (text.size() <= 19) {
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        *value = v;
        return true;
    }
    for (char c : text) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// The record's serial: the number after the colon in "msg=audit(<time>:N)",
// whose field starts at msg; *digits views its text.
bool serialOf(std::string_view line, size_t msg, std::string_view *digits, uint64_t *serial) {
    if (msg == npos || line.substr(msg + 4, 6) != "audit(")
        return false;
    size_t colon = findChar(line, ':', msg + 10);
    if (colon == npos)
        return false;
    size_t close = findChar(line, ')', colon + 1);
    if (close == npos)
        return false;
    *digits = line.substr(colon + 1, close - colon - 1);
    return parseUnsigned(*digits, serial);
}

// The value of the field of key at at as the kernel writes it (bare
// hexadecimal decoded into *decoded, which the value then views); false
// when the record has no such field, or its value is longer than any the
// kernel writes.
bool textField(std::string_view line, size_t at, std::string_view key, std::string *decoded, std::string_view *value) {
    if (at == npos)
        return false;
    bool quoted;
    std::string_view text = fieldValueAt(line, at + key.size(), &quoted);
    const bool hex = !quoted && isHexValue(text);
    if ((hex ? text.size() / 2 : text.size()) > kMaxValueBytes)
        return false;
    if (hex) {
        decodeHex(text, decoded);
        *value = *decoded;
    } else {
        *value = text;
    }
    return true;
}

// Which end of the connection a network record's source (saddr, sport) and
// destination (daddr, dport) stand for, by its operation. Outbound, the
// process reaches out to the destination; inbound, the source reached the
// process. bind and listen give the socket's own address as the source, and
// a destination, when the record has one, is the far end. An operation not
// listed here is taken as outbound.
struct NetworkSide {
    std::string_view operation;
    bool remoteIsSource;
};
constexpr NetworkSide kNetworkSides[] = {
    {"connect", false}, {"sendmsg", false}, {"sendto", false},   // outbound
    {"accept", true},   {"recvmsg", true},  {"recvfrom", true},  // inbound
    {"bind", false},    {"listen", false},                       // the socket's own address
};

bool remoteIsSource(std::string_view operation) {
    for (const NetworkSide &side : kNetworkSides)
        if (side.operation == operation)
            return side.remoteIsSource;
    return false;
}

// The longest address, port or protocol taken. What the kernel writes is
// far shorter (an IPv6 address with its zone; a UNIX socket's path of at
// most 108 bytes, 216 in hexadecimal), and the bound keeps an event's object,
// hostile values escaped six bytes for one, well within the longest line
// the crash replay reads as an event.
constexpr size_t kMaxConnectionValueBytes = 256;

// One member of the connection, from the first field named by the first of
// keys the record has (the kernel's own names first, then those of
// AppArmor-style and SELinux-style records). The value is the text as it
// stands, never decoded: a bare address such as "2001" would pass for
// hexadecimal. A port that is a bare decimal number up to 65535 is a JSON
// number. Nothing when the record has none of the fields, or its value is
// longer than any the kernel writes.
void appendConnectionMember(const DetailFields &fields, std::string_view line, std::string_view member,
                            std::initializer_list<DetailFields::Key> keys, bool port, EventText &out) {
    size_t at = npos;
    std::string_view key;
    for (DetailFields::Key k : keys) {
        key = DetailFields::kNames[k];
        if ((at = fields.at(k)) != npos)
            break;
    }
    if (at == npos)
        return;
    bool quoted;
    const std::string_view value = fieldWordAt(line, at + key.size(), &quoted);
    if (value.size() > kMaxConnectionValueBytes)
        return;
    out.put(member);
    uint64_t number = 0;
    if (port && !quoted && parseUnsigned(value, &number) && number <= 65535)
        out.putNumber(value, number);
    else
        out.putJsonString(value);
}

// Where a network record's connection went, as JSON members in a fixed
// order; each only when the record carries it. SELinux's "src" and "dest"
// are the source and destination ports.
void appendConnection(const DetailFields &f, std::string_view line, std::string_view operation, EventText &out) {
    using K = DetailFields;
    const bool in = remoteIsSource(operation);
    appendConnectionMember(f, line, ",\"remote_addr\":", {in ? K::Saddr : K::Daddr, K::Faddr}, false, out);
    appendConnectionMember(f, line, ",\"remote_port\":", {in ? K::Sport : K::Dport, K::Fport, in ? K::Src : K::Dest},
                           true, out);
    appendConnectionMember(f, line, ",\"local_addr\":", {in ? K::Daddr : K::Saddr, K::Laddr}, false, out);
    appendConnectionMember(f, line, ",\"local_port\":", {in ? K::Dport : K::Sport, K::Lport, in ? K::Dest : K::Src},
                           true, out);
    appendConnectionMember(f, line, ",\"protocol\":", {K::Proto, K::Protocol}, false, out);
}

// Appends the record's process details (pid, comm, exe, serial) as JSON
// members; decoded holds a hexadecimal value's bytes.
void appendRecordDetails(const DetailFields &fields, std::string_view line, std::string *decoded, EventText &out) {
    if (line.empty())
        return;
    const size_t at = fields.at(DetailFields::Pid);
    uint64_t number = 0;
    bool quoted = false;
    std::string_view digits;
    if (at != npos && parseUnsigned(digits = fieldValueAt(line, at + 4, &quoted), &number) && !quoted) {
        out.put(",\"pid\":");
        out.putNumber(digits, number);
    }
    std::string_view value;
    if (textField(line, fields.at(DetailFields::Comm), "comm=", decoded, &value)) {
        out.put(",\"comm\":");
        out.putJsonString(value);
    }
    if (textField(line, fields.at(DetailFields::Exe), "exe=", decoded, &value)) {
        out.put(",\"exe\":");
        out.putJsonString(value);
    }
    if (serialOf(line, fields.at(DetailFields::Msg), &digits, &number)) {
        out.put(",\"serial\":");
        out.putNumber(digits, number);
    }
}

// The members between the container's and the path's value, for each event
// kind and status ("...,\"event\":\"filectl\",\"status\":\"enforcing\",\"path\":");
// empty for a kind or status without a name.
std::string_view kindsText(int eventType, int statusType) {
    constexpr int kEvents = 4, kStatuses = 3;
    static const auto table = [] {
        std::array<std::array<std::string, kStatuses>, kEvents> texts;
        for (int e = 0; e < kEvents; ++e)
            for (int t = 0; t < kStatuses; ++t)
                if (eventName(e) && statusName(t))
                    texts[e][t] = std::string(",\"event\":\"") + eventName(e) + "\",\"status\":\"" + statusName(t) +
                                  "\",\"path\":";
        return texts;
    }();
    if (eventType < 0 || eventType >= kEvents || statusType < 0 || statusType >= kStatuses)
        return {};
    return table[eventType][statusType];
}

// How many bytes at the start of text the line format writes as they are
// because each is printable ASCII other than the comma and the backslash
// (kEventText's plain bytes): sixteen tested at once.
size_t eventTextPlainRun(std::string_view text) {
    const char *s = text.data();
    const size_t size = text.size();
    size_t i = 0;
#if defined(__SSE2__)
    const auto special = [](const char *p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Compared as signed bytes, those from 0x80 up are below 0x20 too.
        const __m128i low =
            _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
        const __m128i marks =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, marks)));
    };
    for (; i + 16 <= size; i += 16)
        if (const unsigned found = special(s + i))
            return i + static_cast<size_t>(__builtin_ctz(found));
    if (size >= 16 && i < size) {
        // The last 16 bytes, shifted so that bit 0 stands for byte i.
        const unsigned found = special(s + size - 16) >> (16 - (size - i));
        return found ? i + static_cast<size_t>(__builtin_ctz(found)) : size;
    }
#endif
    for (; i < size; ++i)
        if (!kEventText.isPlain(static_cast<unsigned char>(s[i])))
            break;
    return i;
}

// appendEscaped's text: the plain run at the start copied at once, the rest
// (mostly nothing) escaped as appendEscaped does, from its first byte that
// is not plain.
void appendEventText(std::string &out, std::string_view text) {
    const size_t run = eventTextPlainRun(text);
    out.append(text.data(), run);
    if (run < text.size())
        appendEscaped(&out, text.substr(run));
}

}  // namespace

void EventRenderer::setHost(std::string_view host) {
    hostJson_.clear();
    appendJsonString(&hostJson_, host);
    haveJsonSecond_ = false;  // the head holds the host
}

void EventRenderer::appendLineFields(const ParsedRecord &result, std::string &out) {
    out.append(",container_id=");
    appendEventText(out, result.containerId);
    out.append(",Event=").append(eventName(result.eventType)).append(",path=");
    appendEventText(out, result.path);
    out.append(",status=").append(statusName(result.statusType));
}

void EventRenderer::appendJson(const ParsedRecord &result, std::string &out, const RecordPlace *place) {
    const std::string_view kinds = kindsText(result.eventType, result.statusType);
    if (kinds.empty())
        return;
    // Most events share their second with the one before: the object's
    // start up to the container id's value, the time's milliseconds left
    // to fill, is kept from event to event.
    constexpr std::string_view kRecord = "{\"record\":\"event\"", kTime = ",\"time\":\"";
    constexpr size_t kMillisecondAt = kTime.size() + 20;
    if (!haveJsonSecond_ || jsonSecond_ != result.second) {
        char stamp[19];
        if (!formatUtcSecond(stamp, result.second))
            std::memcpy(stamp, "0000-01-01T00:00:00", 19);
        head_.assign(kTime).append(stamp, 19).append(".000Z\",\"host\":");
        head_.append(hostJson_).append(",\"container_id\":");
        jsonSecond_ = result.second;
        haveJsonSecond_ = true;
    }
    EventText text(buffer_);
    text.put(kRecord);
    if (place) {
        text.put(",\"seq\":");
        text.putNumber(place->next);
        text.put(",\"stream\":\"");
        text.put(place->stream);
        text.put("\"");
    }
    char *at = text.room(head_.size());
    std::memcpy(at, head_.data(), head_.size());
    at[kMillisecondAt] = static_cast<char>('0' + result.millisecond / 100 % 10);
    at[kMillisecondAt + 1] = static_cast<char>('0' + result.millisecond / 10 % 10);
    at[kMillisecondAt + 2] = static_cast<char>('0' + result.millisecond % 10);
    text.advance(head_.size());
    text.putJsonString(result.containerId);
    if (names_)
        text.put(names_->membersFor(result.containerId));
    text.put(kinds);
    text.putJsonString(result.path);
    // One walk over the record finds every field the details read.
    fields_.scan(result.record, result.recordType == 2);
    if (result.recordType == 2)
        appendConnection(fields_, result.record, result.operation, text);
    text.put(",\"operation\":");
    text.putJsonString(result.operation);
    appendRecordDetails(fields_, result.record, &detail_, text);
    if (result.recordType != 0)
        text.put(result.recordType == 1 ? std::string_view(",\"type\":\"VREX_AVC\"}")
                                        : std::string_view(",\"type\":\"VREX_NETCTL\"}"));
    else
        text.put("}");
    out.append(text.text());
}

}  // namespace vrex
