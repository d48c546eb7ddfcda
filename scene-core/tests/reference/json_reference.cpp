/*
 * Parses JSON text into an nlohmann ordered tree without recursion. readValue fills one slot:
 * scalars are finished at once, while an opening brace or bracket only marks the slot as an empty
 * object or list and pushes a Frame. read's loop then takes members or items for the top frame
 * until its closing bracket pops it, so nesting lives in stack_, not in C++ calls. Every failure
 * throws a SyntaxError holding the byte offset, which readJson turns into an Error. Objects that
 * reach kIndexFrom keys get a sorted index so that duplicate keys are found without a scan.
 */
#include "reference/json_reference.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <map>
#include <vector>

#include "sysutil/text.h"

namespace zorva::scene {

namespace {


// Thrown at the first failure and caught only in readJson. `at` is the byte offset from the start
// of the text, and `what` is the wording after "syntax error at byte N: ".
struct SyntaxError {
    size_t at;
    std::string what;
};

// An open object or list. Objects past a few keys get an index of their
// keys, so that a duplicate is found without a search through them all (an
// ordered one: crafted keys cannot make it slow as colliding hashes could).
struct Frame {
    // Points at the container's slot in its parent. Only the top frame's container grows, so the
    // parent containers of lower frames are not changed while they are open, and these pointers
    // stay valid.
    Json *value;
    // Null until the object reaches kIndexFrom keys. It then maps each key to its position in the
    // member list.
    std::unique_ptr<std::map<std::string, size_t, std::less<>>> index;
};

// For example, with 15 members present, adding a 16th key gives 15 + 1 >= 16, so the index is
// built from all 15 plus the new one.
constexpr size_t kIndexFrom = 16;

// Reads one text from begin_ to end_. p_ is the cursor, and each offset in an error is p_ (or the
// start of a number) minus begin_.
class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

    // The root is a local here, and its address stays fixed for the whole read, as the bottom
    // frame needs.
    Json read() {
        // A byte order mark is skipped, as nlohmann does.
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF")
            p_ += 3;
        skipBlanks();
        Json root;
        // For a scalar root the stack stays empty and the loop is skipped. A container root pushes
        // the first frame.
        readValue(root);
        // Each turn handles one closing bracket or one item or member of the top frame. A nested
        // opening pushes a new frame, and the next turn continues inside it.
        while (!stack_.empty()) {
            Frame &top = stack_.back();
            skipBlanks();
            // A comma is required only before the second and later items, so "[]" and "[1,2]" are
            // read, while "[,1]" and "[1 2]" are refused.
            if (top.value->is_array()) {
                if (take(']')) {
                    stack_.pop_back();
                    continue;
                }
                if (!top.value->empty())
                    expect(',', "',' or ']'");
                skipBlanks();
                // The new item is appended before it is read, so a container item's frame points
                // at its final place in this list.
                auto &items = top.value->get_ref<Json::array_t &>();
                items.emplace_back();
                readValue(items.back());
            } else {
                if (take('}')) {
                    stack_.pop_back();
                    continue;
                }
                if (!top.value->empty())
                    expect(',', "',' or '}'");
                skipBlanks();
                // Keys must be strings. The key is read before ':' so that a bad key is reported
                // at the key.
                std::string key = readString();
                skipBlanks();
                expect(':', "':'");
                skipBlanks();
                // slotFor decides whether the value lands in a new member or replaces an earlier
                // one with the same key.
                readValue(slotFor(top, std::move(key)));
            }
        }
        // Trailing blanks are allowed, but any other byte after the root value is refused,
        // including a NUL.
        skipBlanks();
        if (p_ != end_)
            fail("end of input");
        return root;
    }

private:
    // Reports `expected` at the current cursor, which is why callers step back (as escape does) to
    // point at the offending byte.
    [[noreturn]] void fail(const std::string &expected) const {
        throw SyntaxError{static_cast<size_t>(p_ - begin_), "expected " + expected};
    }

    void skipBlanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool take(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    void expect(char c, const char *what) {
        if (!take(c))
            fail(what);
    }

    // The value slot of `key` in the open object: a new one at the end, or
    // the one of an earlier equal key (whose value is then replaced).
    Json &slotFor(Frame &frame, std::string key) {
        // The object's members as the list they are (its operator[] takes keys).
        auto &members = static_cast<Json::object_t::Container &>(frame.value->get_ref<Json::object_t &>());
        // Indexed path: try_emplace both looks up the key and records the position it will take at
        // the end of the members.
        if (frame.index) {
            // For a duplicate, the stored position is the first occurrence. Its value is reset and
            // refilled, so the last value wins at the first key's place.
            auto [known, added] = frame.index->try_emplace(key, members.size());
            if (!added)
                return members[known->second].second = Json();
        } else {
            for (auto &member : members)
                if (member.first == key)
                    return member.second = Json();
            // Unindexed path: a linear scan is kept for small objects. Once the count would reach
            // kIndexFrom, every existing key and the new one are indexed, and the index is used
            // from then on.
            if (members.size() + 1 >= kIndexFrom) {
                frame.index = std::make_unique<std::map<std::string, size_t, std::less<>>>();
                for (size_t i = 0; i < members.size(); ++i)
                    frame.index->emplace(members[i].first, i);
                frame.index->emplace(key, members.size());
            }
        }
        // Appended directly: the search above stands for the object's own.
        members.emplace_back(std::move(key), Json());
        // The reference stays valid while this value is read. If the value is a container, the
        // object gains no members until that container's frame is popped.
        return members.back().second;
    }

    // Chooses the kind by the first byte. Anything other than a bracket, a quote or t/f/n goes to
    // readNumber, which refuses it when no number starts there.
    void readValue(Json &slot) {
        if (p_ == end_)
            fail("a value");
        switch (*p_) {
        case '{':
        case '[': {
            // stack_.size() counts the open containers, so the container that would make
            // kMaxJsonDepth + 1 levels is refused at its opening byte.
            if (stack_.size() >= kMaxJsonDepth)
                throw SyntaxError{static_cast<size_t>(p_ - begin_),
                                  "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
            slot = *p_ == '{' ? Json::object() : Json::array();
            ++p_;
            // The index starts null, and slotFor builds it only when the object grows.
            stack_.push_back(Frame{&slot, nullptr});
            return;
        }
        case '"':
            slot = readString();
            return;
        case 't':
            literal("true");
            slot = true;
            return;
        case 'f':
            literal("false");
            slot = false;
            return;
        case 'n':
            literal("null");
            slot = nullptr;
            return;
        default:
            readNumber(slot);
        }
    }

    void literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            fail("a value");
        p_ += word.size();
    }

    size_t digits() {
        const char *start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
        return static_cast<size_t>(p_ - start);
    }

    // As nlohmann reads numbers: a whole number is an unsigned or (when
    // negative) a signed 64-bit integer while it fits, else a double; a
    // fraction or exponent makes a double, which must be finite.
    void readNumber(Json &slot) {
        // The token is checked by JSON's grammar first (optional '-', then a lone 0 or digits, an
        // optional fraction, an optional exponent). Only after that is it converted, so from_chars
        // sees exactly start..p_.
        const char *start = p_;
        bool negative = take('-');
        // A leading 0 takes no further digits: "01" reads as 0 and leaves '1', which the caller
        // then refuses.
        if (take('0')) {
        } else if (digits() == 0) {
            fail("a value");
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (digits() == 0)
                fail("a digit after '.'");
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            whole = false;
            ++p_;
            if (!take('+'))
                take('-');
            if (digits() == 0)
                fail("a digit in the exponent");
        }
        // Examples: "-5" becomes int64 -5, "5" becomes uint64 5, and "18446744073709551616" does
        // not fit in uint64 and falls through to a double of about 1.8e19.
        if (whole) {
            if (negative) {
                int64_t v;
                // -9223372036854775809 overflows int64, so it fails here and is read as a double
                // instead.
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    slot = v;
                    return;
                }
            } else {
                uint64_t v;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    slot = v;
                    return;
                }
            }
        }
        // Every number that is not whole, and every whole number that overflows, gets here.
        double v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc::result_out_of_range) {
            // Too small rounds to zero, as strtod has it; too large is refused.
            static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
            std::string token(start, p_);
            // strtod_l in the "C" locale keeps '.' as the decimal point whatever the process
            // locale is. Examples: "1e-400" becomes 0 or a subnormal and is accepted, while
            // "1e400" gives HUGE_VAL. If the locale cannot be made, the result is HUGE_VAL, which
            // is refused.
            v = c ? ::strtod_l(token.c_str(), nullptr, c) : HUGE_VAL;
        } else if (r.ec != std::errc() || r.ptr != p_) {
            v = HUGE_VAL;
        }
        // The offset reported is the start of the number, not the cursor after it.
        if (!std::isfinite(v))
            throw SyntaxError{static_cast<size_t>(start - begin_), "number out of range"};
        slot = v;
    }

    // Reads exactly four hex digits, upper or lower case, as one code unit from 0 to 0xFFFF.
    unsigned hex4() {
        if (end_ - p_ < 4)
            fail("four hexadecimal digits");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("four hexadecimal digits");
        }
        return v;
    }

    // Writes cp as one to four UTF-8 bytes. Callers pass at most 0x10FFFF, and escape never passes
    // a lone surrogate.
    static void appendUtf8(std::string &out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Called with p_ just past the backslash. It appends the decoded character or fails.
    void escape(std::string &out) {
        if (p_ == end_)
            fail("an escape");
        char c = *p_++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return;
        case 'b':
            out += '\b';
            return;
        case 'f':
            out += '\f';
            return;
        case 'n':
            out += '\n';
            return;
        case 'r':
            out += '\r';
            return;
        case 't':
            out += '\t';
            return;
        case 'u':
            break;
        default:
            // Stepping back makes the error offset point at the letter after the backslash.
            --p_;
            fail("an escape");
        }
        uint32_t cp = hex4();
        // A low surrogate with no high one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            fail("a high surrogate before a low one");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!(take('\\') && take('u')))
                fail("a low surrogate after a high one");
            uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
                fail("a low surrogate after a high one");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
    }

    // The cursor must be on the opening quote. The returned string holds the decoded bytes, and
    // the cursor ends just past the closing quote.
    std::string readString() {
        if (!take('"'))
            fail("a string");
        std::string out;
        for (;;) {
            const char *run = p_;
            // Fast path: printable ASCII other than the quote and backslash is copied as one run.
            // Every other byte stops the run and is handled below.
            while (run < end_ && static_cast<unsigned char>(*run) >= 0x20 && static_cast<unsigned char>(*run) < 0x80 &&
                   *run != '"' && *run != '\\')
                ++run;
            out.append(p_, run);
            p_ = run;
            if (p_ == end_)
                fail("'\"' to end the string");
            // After a run, p_ sits on a quote, a backslash, a control byte or the first byte of a
            // non-ASCII sequence.
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c == '\\') {
                ++p_;
                escape(out);
            } else if (c < 0x20) {
                fail("a control character to be escaped");
            } else {
                uint32_t cp;
                // decodeUtf8 gives the length of the sequence starting at p_, or 0 for an invalid
                // one. The bytes are copied unchanged, not re-encoded.
                size_t n = vrex::sys::decodeUtf8(reinterpret_cast<const unsigned char *>(p_),
                                                 reinterpret_cast<const unsigned char *>(end_), cp);
                if (n == 0)
                    fail("valid UTF-8");
                out.append(p_, n);
                p_ += n;
            }
        }
    }

    const char *p_;
    const char *begin_;
    const char *end_;
    std::vector<Frame> stack_;
};

}  // namespace

namespace reference {

// A fresh Reader for each call, so nothing carries over between texts. Syntax errors come back as
// Error::foreign with the offset in the message.
Result<Json> readJson(std::string_view text) {
    try {
        return Reader(text).read();
    } catch (const SyntaxError &e) {
        // readingDifference relies on this exact wording ("syntax error at byte ") to tell a
        // non-JSON text from a shape refusal.
        return Error::foreign("syntax error at byte " + std::to_string(e.at) + ": " + e.what);
    }
}

}  // namespace reference

}  // namespace zorva::scene
