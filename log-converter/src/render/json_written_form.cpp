// The writer's own form of a JSON line, read without the JSON library.
#include "base/event_text.h"
#include "identity/event_reading.h"
#include "render/event_json.h"
#include "render/json_fields.h"

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrex::json_line {

using reading::countOf;
using reading::hexDigit;

namespace {

// The escape at e's front as the writer writes them: "\"", "\\xHH"
// for a byte (the JSON text of "\xHH") and "\uXXXX" for a character, its
// bytes appended to *bytes; how many characters it takes (0: none such).
std::size_t escapeAt(std::string_view e, std::string *bytes) {
    if (e.starts_with("\\\"")) {
        bytes->push_back('"');
        return 2;
    }
    int digits[4];
    const auto hex = [&e, &digits](std::size_t from, int n) {
        if (e.size() < from + n)
            return false;
        for (int k = 0; k < n; ++k)
            if ((digits[k] = hexDigit(e[from + k])) < 0)
                return false;
        return true;
    };
    if (e.starts_with("\\\\x") && hex(3, 2)) {
        bytes->push_back(static_cast<char>(digits[0] << 4 | digits[1]));
        return 5;
    }
    if (e.starts_with("\\u") && hex(2, 4)) {
        const auto code = static_cast<std::uint32_t>(digits[0] << 12 | digits[1] << 8 | digits[2] << 4 | digits[3]);
        if (code >= 0xd800 && code <= 0xdfff)
            return 0;
        sys::appendUtf8(*bytes, code);
        return 6;
    }
    return 0;
}

// The first place from i on in r that holds a quote, a backslash or a
// byte outside printable ASCII (r.size() when none does), sixteen bytes at
// a time: the bytes before it are taken as they are.
std::size_t plainRunEnd(std::string_view r, std::size_t i) {
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x20), above = _mm_set1_epi8(0x7e), quote = _mm_set1_epi8('"'),
                  slash = _mm_set1_epi8('\\');
    for (; i + 16 <= r.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.data() + i));
        // Signed compares: a byte of 0x80 or more is negative, below 0x20.
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpgt_epi8(v, above)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
        if (const int found = _mm_movemask_epi8(stop))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    }
#endif
    for (; i < r.size(); ++i) {
        const auto c = static_cast<unsigned char>(r[i]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return i;
    }
    return i;
}

}  // namespace

bool readWrittenString(std::string_view *rest, std::string_view *value, std::string *room, std::string *scratch) {
    const std::string_view r = *rest;
    if (r.empty() || r.front() != '"')
        return false;
    const std::size_t from = room->size();
    std::size_t i = 1, plainFrom = 1;
    // Printable ASCII alone, without an escape, is what the writer writes
    // for those very bytes: no need to render it again.
    bool plainAscii = true, escaped = false;
    for (;; ++i) {
        i = plainRunEnd(r, i);
        if (i >= r.size()) {
            room->resize(from);
            return false;
        }
        const char c = r[i];
        if (c == '"')
            break;
        if (c != '\\') {
            plainAscii &= c >= 0x20 && c < 0x7f;
            continue;
        }
        plainAscii = false;
        escaped = true;
        room->append(r.substr(plainFrom, i - plainFrom));
        const std::size_t taken = escapeAt(r.substr(i), room);
        if (taken == 0) {
            room->resize(from);
            return false;
        }
        i += taken - 1;
        plainFrom = i + 1;
    }
    if (plainAscii) {
        *value = r.substr(1, i - 1);
    } else {
        if (escaped)
            room->append(r.substr(plainFrom, i - plainFrom));
        const std::string_view bytes = escaped ? std::string_view(*room).substr(from) : r.substr(1, i - 1);
        scratch->clear();
        appendJsonString(scratch, bytes);
        if (r.substr(0, i + 1) != *scratch) {
            room->resize(from);
            return false;
        }
        *value = escaped ? std::string_view(*room).substr(from) : bytes;
    }
    rest->remove_prefix(i + 1);
    return true;
}

namespace {

// A line in the very form this program's writer gives it, read field by
// field in the writer's order. Each string is taken for the bytes its
// escapes stand for and rendered again by the writer: only a string the
// writer would write exactly so is taken, and such a string means to the
// JSON library what it means here. Anything else (another order, another
// spacing, another escape, a key more, an older form) is left to the
// library.
class WrittenForm {
public:
    explicit WrittenForm(std::string_view line) : rest_(line) {}

    bool literal(std::string_view text) {
        // Byte by byte: the literals are short, and most lines match them,
        // so a loop here beats a call to memcmp.
        if (rest_.size() < text.size())
            return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (rest_[i] != text[i])
                return false;
        rest_.remove_prefix(text.size());
        return true;
    }
    // A string; its bytes into *bytes.
    bool string(std::string *bytes) {
        bytes->clear();
        std::string_view value;
        if (!readWrittenString(&rest_, &value, bytes, &rendered_))
            return false;
        if (value.data() != bytes->data())
            bytes->assign(value);
        return true;
    }
    // A string the writer writes without an escape, so that its bytes are
    // its JSON value too.
    bool plainString(std::string *text) {
        const std::size_t before = rest_.size();
        return string(text) && before - rest_.size() == text->size() + 2;
    }
    bool string() { return string(&scratch_); }
    bool count(std::uint64_t *value) {
        std::size_t n = 0;
        while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9')
            ++n;
        if (!countOf(rest_.substr(0, n), value))
            return false;
        rest_.remove_prefix(n);
        return true;
    }
    bool end() const { return rest_.empty(); }

private:
    std::string_view rest_;
    std::string rendered_, scratch_;
};
// A line in the writer's form read into the fields, key by key in the
// writer's order, each key the writer may leave out where it may.
class WrittenRecord {
public:
    WrittenRecord(std::string_view line, JsonFields *fields) : r_(line), f_(fields) { f_->reset(); }

    bool read() {
        if (r_.literal("{\"record\":\"event\""))
            return named("event") && event();
        if (r_.literal("{\"record\":\"repeats\""))
            return named("repeats") && repeats();
        return false;
    }

private:
    bool named(std::string_view record) {
        f_->kind[Record] = JsonFields::Kind::String;
        f_->value[Record] = record;
        return true;
    }
    bool string(Key k) {
        f_->kind[k] = JsonFields::Kind::String;
        f_->unescaped[k] = true;
        return r_.string(&f_->value[k]);
    }
    bool plain(Key k) {
        f_->kind[k] = JsonFields::Kind::String;
        return r_.plainString(&f_->value[k]);
    }
    bool count(Key k, std::uint64_t *value) {
        f_->kind[k] = JsonFields::Kind::Number;
        return r_.count(value);
    }
    // A key the writer may leave out, and its value when given.
    template <typename Value>
    bool optional(std::string_view literal, Value value) {
        return !r_.literal(literal) || value();
    }

    // The place, after the record key, in lines of this version.
    bool place() {
        if (!r_.literal(",\"seq\":"))
            return true;
        return count(Seq, &f_->seq) && r_.literal(",\"stream\":") && plain(Stream);
    }
    // The container's description after its id, each key where a writer
    // has it.
    bool description() {
        static constexpr std::pair<std::string_view, Key> kDescription[] = {{",\"container_name\":", ContainerName},
                                                                            {",\"image\":", Image},
                                                                            {",\"pod\":", Pod},
                                                                            {",\"namespace\":", Namespace}};
        for (const auto &entry : kDescription)
            if (!optional(entry.first, [&] { return string(entry.second); }))
                return false;
        return true;
    }
    // A network record's connection, each member where the writer has it;
    // a port is a count or, when it is no port number, a string.
    bool connection() {
        const auto port = [&] { return r_.count(&number_) || r_.string(); };
        const auto remotePort = [&] {
            if (!r_.count(&number_))
                return string(RemotePort);
            f_->kind[RemotePort] = JsonFields::Kind::Number;
            f_->value[RemotePort] = std::to_string(number_);
            return true;
        };
        const auto skipString = [&] { return r_.string(); };
        return optional(",\"remote_addr\":", [&] { return string(RemoteAddr); }) &&
               optional(",\"remote_port\":", remotePort) && optional(",\"local_addr\":", skipString) &&
               optional(",\"local_port\":", port) && optional(",\"protocol\":", skipString);
    }
    // The record's details, each where the writer has it.
    bool details() {
        return optional(",\"pid\":", [&] { return count(Pid, &f_->pid); }) &&
               optional(",\"comm\":", [&] { return string(Comm); }) &&
               optional(",\"exe\":", [&] { return string(Exe); }) &&
               optional(",\"serial\":", [&] { return r_.count(&number_); }) &&
               optional(",\"type\":", [&] { return r_.string(); });
    }
    bool event() {
        return place() && r_.literal(",\"time\":") && plain(Time) && r_.literal(",\"host\":") && string(Host) &&
               r_.literal(",\"container_id\":") && string(Id) && description() && r_.literal(",\"event\":") &&
               plain(Event) && r_.literal(",\"status\":") && plain(Status) && r_.literal(",\"path\":") &&
               string(Path) && connection() && r_.literal(",\"operation\":") && string(Operation) && details() &&
               r_.literal("}") && r_.end();
    }
    bool repeats() {
        if (!place() || !r_.literal(",\"host\":") || !string(Host) || !r_.literal(",\"container_id\":"))
            return false;
        if (r_.literal("null"))
            f_->kind[Id] = JsonFields::Kind::Null;
        else if (!string(Id))
            return false;
        return r_.literal(",\"event\":") && plain(Event) && r_.literal(",\"status\":") && plain(Status) &&
               r_.literal(",\"count\":") && count(Count, &f_->count) && r_.literal(",\"from\":") && plain(From) &&
               r_.literal(",\"to\":") && plain(To) && r_.literal("}") && r_.end();
    }

    WrittenForm r_;
    JsonFields *f_;
    std::uint64_t number_ = 0;
};

}  // namespace

bool readWrittenForm(std::string_view line, JsonFields *f) { return WrittenRecord(line, f).read(); }

}  // namespace vrex::json_line
