// The parser of the policy text: the exact inverse of renderPolicyText.
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "policy_text/policy_text_fields.h"
#include "sysutil/text.h"
#include "zorva_scene_document/policy_text.h"

namespace zorva::scene {

namespace {

// A parse failure inside a line; turned into an Error with the line number.
struct Refusal {
    // Thrown by LineReader and TextParser. parsePolicyText catches it and prefixes the number of
    // the line being read.
    std::string what;
};

// A cursor over one line (without its newline).
class LineReader {
public:
    // rest_ is a view into the caller's text, so that text must outlive the reader.
    explicit LineReader(std::string_view line) : rest_(line) {}

    bool atEnd() const { return rest_.empty(); }

    // Takes the parts, one after another, whole or not at all.
    bool take(std::initializer_list<std::string_view> parts) {
        // Matching runs on a copy, so a partial match consumes nothing. For example,
        // takeKey("enabled") on " enable=true" leaves rest_ untouched.
        std::string_view rest = rest_;
        for (std::string_view part : parts) {
            if (!rest.starts_with(part))
                return false;
            rest.remove_prefix(part.size());
        }
        rest_ = rest;
        return true;
    }
    bool take(std::string_view literal) { return take({literal}); }
    bool takeKey(std::string_view key) { return take({" ", key, "="}); }

    // Like take, but a mismatch throws with the joined parts, for example: expected " addon=".
    void expect(std::initializer_list<std::string_view> parts) {
        if (take(parts))
            return;
        std::string wanted;
        for (std::string_view part : parts)
            wanted.append(part);
        throw Refusal{"expected \"" + wanted + "\""};
    }
    void expect(std::string_view literal) { expect({literal}); }
    // " key=".
    void expectKey(std::string_view key) { expect({" ", key, "="}); }

    void expectEnd() {
        if (!atEnd())
            throw Refusal{"unexpected text at the end of the line"};
    }

    // Alternates a run of plain bytes with one special byte. A quote ends the string, a backslash
    // starts an escape, and a byte below 0x20 or equal to 0x7F is refused. Bytes 0x80 and above
    // count as plain, so UTF-8 passes through unchanged.
    std::string quoted() {
        expect("\"");
        std::string out;
        for (;;) {
            // Plain bytes are taken a run at a time.
            size_t run = 0;
            while (run < rest_.size() && isPlain(static_cast<unsigned char>(rest_[run])))
                ++run;
            out.append(rest_.substr(0, run));
            rest_.remove_prefix(run);
            if (rest_.empty())
                throw Refusal{"unterminated string"};
            unsigned char c = static_cast<unsigned char>(rest_.front());
            rest_.remove_prefix(1);
            if (c == '"')
                return out;
            if (c == '\\') {
                escape(out);
                continue;
            }
            throw Refusal{"control byte in a string"};
        }
    }

    // This is a prefix match: "trueX" yields true and leaves "X", which the caller's next expect
    // or expectEnd then refuses.
    bool boolean() {
        if (take("true"))
            return true;
        if (take("false"))
            return false;
        throw Refusal{"expected true or false"};
    }

    Interactive interactive() {
        if (take("disabled"))
            return Interactive::Disabled;
        if (take("authorize"))
            return Interactive::Authorize;
        if (take("notice"))
            return Interactive::Notice;
        throw Refusal{"expected disabled, authorize or notice"};
    }

    // A decimal integer in canonical form: no sign but "-", no leading zero.
    template <typename T>
    T integer() {
        // An optional leading '-' is allowed; digits marks where the digits start.
        size_t n = 0;
        if (n < rest_.size() && rest_[n] == '-')
            ++n;
        size_t digits = n;
        while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9')
            ++n;
        std::string_view token = rest_.substr(0, n);
        // At least one digit is required, and a leading '0' is allowed only as the sole digit,
        // with "-0" refused. So "0" and "-5" pass, while "007", "-0" and "-" are refused.
        bool canonical = n > digits && (rest_[digits] != '0' || n == digits + 1) && token != "-0";
        T value{};
        // from_chars into T refuses values out of T's range, such as "4294967296" for uint32_t.
        // For an unsigned T it does not take the '-', so end falls short and a negative number is
        // refused.
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (!canonical || ec != std::errc() || end != token.data() + token.size())
            throw Refusal{"expected an integer"};
        // The integer is consumed only after every check has passed.
        rest_.remove_prefix(n);
        return value;
    }

    // "[item, item, ...]", each item read by readItem.
    template <typename ReadItem>
    auto list(ReadItem readItem) {
        // "[]" gives an empty list. Otherwise items must be separated by exactly ", ", so "[1,2]"
        // is refused.
        std::vector<decltype(readItem())> out;
        expect("[");
        if (take("]"))
            return out;
        for (;;) {
            out.push_back(readItem());
            if (take("]"))
                return out;
            expect(", ");
        }
    }
    std::vector<std::string> stringList() {
        return list([this] { return quoted(); });
    }
    std::vector<uint32_t> uidList() {
        return list([this] { return integer<uint32_t>(); });
    }

    // Reads up to the next space or the end of the line. The result can be empty, which parseValue
    // then refuses as an unknown type.
    std::string word() {
        size_t n = 0;
        while (n < rest_.size() && rest_[n] != ' ')
            ++n;
        std::string out(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return out;
    }

private:
    static bool isPlain(unsigned char c) { return c >= 0x20 && c != 0x7F && c != '"' && c != '\\'; }

    static int hexDigit(char c) { return vrex::sys::lowerHexDigit(c); }  // lower case only, as written

    // Reads exactly `digits` hex digits, lower case only, so "\x4A" is refused while "\x4a" gives
    // byte 0x4A.
    uint32_t hex(size_t digits) {
        if (rest_.size() < digits)
            throw Refusal{"short escape"};
        uint32_t v = 0;
        for (size_t i = 0; i < digits; ++i) {
            int d = hexDigit(rest_[i]);
            if (d < 0)
                throw Refusal{"bad escape"};
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        rest_.remove_prefix(digits);
        return v;
    }

    // Only these escapes are accepted. "\x" adds one raw byte, so it can carry a byte that would
    // be refused unescaped.
    void escape(std::string &out) {
        if (rest_.empty())
            throw Refusal{"unterminated string"};
        char c = rest_.front();
        rest_.remove_prefix(1);
        switch (c) {
        case '"':
        case '\\':
            out += c;
            return;
        case 'n':
            out += '\n';
            return;
        case 't':
            out += '\t';
            return;
        case 'r':
            out += '\r';
            return;
        case 'x':
            out += static_cast<char>(hex(2));
            return;
        case 'u': {
            // Only the characters the writer escapes this way.
            uint32_t cp = hex(4);
            if (!vrex::sys::isUnicodeEscaped(cp))
                throw Refusal{"bad escape"};
            // Adds the code point as its UTF-8 bytes.
            vrex::sys::appendUtf8(out, cp);
            return;
        }
        default:
            throw Refusal{"bad escape"};
        }
    }

    std::string_view rest_;
};

// The line holds the kind word, one space, then the list. "uid" reads integers, and the six listed
// kinds read quoted strings. Container is not among them, so a container variable is refused as an
// unknown type.
VariableTypes parseValue(LineReader &line) {
    std::string kind = line.word();
    line.expect(" ");
    if (kind == "uid")
        return VariableTypes::uids(line.uidList());
    for (auto k : {VariableKind::Username, VariableKind::Kmod, VariableKind::Path, VariableKind::Package,
                   VariableKind::Func, VariableKind::PathPackage})
        if (kind == variableKindName(k))
            return VariableTypes::strings(k, line.stringList());
    throw Refusal{"unknown variable type"};
}

// One field's value; its type says how (policy_text_fields.h).
template <typename T>
void readValue(LineReader &line, T &out) {
    // Handles the same member types as the writer's appendValue. Any other type fails at compile
    // time through the static_assert.
    if constexpr (std::is_same_v<T, std::string>)
        out = line.quoted();
    else if constexpr (std::is_same_v<T, bool>)
        out = line.boolean();
    else if constexpr (std::is_same_v<T, int32_t>)
        out = line.integer<int32_t>();
    else if constexpr (std::is_same_v<T, Interactive>)
        out = line.interactive();
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        out = line.stringList();
    else
        static_assert(!sizeof(T), "a field type the policy text does not read");
}

template <typename T>
void readField(LineReader &line, const char *key, T &out) {
    // A required key must appear next, in its fixed place. A missing or reordered key is a
    // refusal.
    line.expectKey(key);
    readValue(line, out);
}

// An optional field is read only when it is there.
template <typename T>
void readField(LineReader &line, const char *key, std::optional<T> &out) {
    // If the key is absent, out is left as it was. If present, emplace constructs the value and
    // readValue fills it.
    if (line.takeKey(key))
        readValue(line, out.emplace());
}

// The rest of a settings line after its starting words, as
// policy_text_fields.h describes it; what follows is left to the caller.
template <typename T>
T readLine(LineReader &line) {
    using Line = text_fields::Line<T>;
    // The title is read through its member pointer, then the fold reads the fields left to right
    // in tuple order, the same order the writer uses.
    T v;
    if constexpr (text_fields::Titled<T>)
        v.*Line::title = line.quoted();
    std::apply([&](const auto &...field) { (readField(line, field.key, v.*field.member), ...); }, Line::fields);
    return v;
}

// A line that holds nothing but its settings: the scene line, a section's
// opening line.
template <typename T>
T parseSettingsLine(LineReader &line) {
    line.expect(text_fields::Line<T>::start);
    T v = readLine<T>(line);
    line.expectEnd();
    return v;
}

// Walks the text line by line: the magic line, comments and the scene line
// at the top level, then sections.
class TextParser {
public:
    explicit TextParser(std::string_view text) : text_(text) {}

    // The first line must be exactly "zorva-policy 1". '#' lines are skipped only at the top
    // level, not inside a section body. The first other line must be the scene line, and every
    // later top-level line must open a section.
    PolicyText parse() {
        PolicyText out;
        std::string_view line;
        if (!nextLine(line) || line != "zorva-policy 1")
            throw Refusal{"not a zorva policy text of format 1"};
        bool haveHeader = false;
        std::unordered_set<std::string> names;
        while (nextLine(line)) {
            if (line.starts_with("#"))
                continue;
            LineReader reader(line);
            if (!haveHeader) {
                out.model.header = parseSettingsLine<PolicyHeader>(reader);
                // The span includes the line's newline, since pos_ already points past it.
                out.headerLine = {lineBegin_, pos_};
                haveHeader = true;
                continue;
            }
            TextSpan span{lineBegin_, 0};
            PolicySection section = parseSettingsLine<PolicySection>(reader);
            parseSectionBody(section);
            // The span ends after the section's "end" line and its newline.
            span.end = pos_;
            // The name is checked once the body has been read, so a duplicate is reported with the
            // number of that section's "end" line.
            if (!names.insert(section.name).second)
                throw Refusal{"section \"" + vrex::sys::escaped(section.name) + "\" appears twice"};
            out.model.sections.push_back(std::move(section));
            out.sectionSpans.push_back(span);
        }
        if (!haveHeader)
            throw Refusal{"no scene line"};
        return out;
    }

    size_t lineNumber() const { return lineNumber_; }

private:
    // Variables must come before rules. Any other line must be the "end" line naming this same
    // section. Running out of lines before that line is a refusal.
    void parseSectionBody(PolicySection &section) {
        std::string_view line;
        while (nextLine(line)) {
            LineReader reader(line);
            if (reader.take(text_fields::kVariableStart)) {
                if (!section.rules.empty())
                    throw Refusal{"a variable after the rules"};
                Variable var;
                var.name = reader.quoted();
                reader.expect(" ");
                var.value = parseValue(reader);
                reader.expectEnd();
                section.variables.push_back(std::move(var));
            } else if (reader.take(text_fields::Line<PolicyRule>::start)) {
                section.rules.push_back(readLine<PolicyRule>(reader));
                reader.expectEnd();
            } else {
                reader.expect(text_fields::kSectionEnd);
                if (reader.quoted() != section.name)
                    throw Refusal{"\"end\" names another section"};
                reader.expectEnd();
                return;
            }
        }
        throw Refusal{"section \"" + vrex::sys::escaped(section.name) + "\" has no end"};
    }

    // Reaching exactly the end of the text is the only clean stop, so an empty text fails the
    // format check in parse. The counter is raised before the newline check, so an unterminated
    // last line is reported by its own number.
    bool nextLine(std::string_view &line) {
        if (pos_ == text_.size())
            return false;
        size_t nl = text_.find('\n', pos_);
        ++lineNumber_;
        if (nl == std::string_view::npos)
            throw Refusal{"the last line has no newline"};
        lineBegin_ = pos_;
        line = text_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t lineBegin_ = 0;
    size_t lineNumber_ = 0;
};

}  // namespace

Result<PolicyText> parsePolicyText(std::string text) {
    // The parser holds a view of `text`, which is moved into out.text only after parsing ends. The
    // spans are byte offsets, so they stay valid for out.text.
    TextParser parser(text);
    try {
        PolicyText out = parser.parse();
        out.text = std::move(text);
        return out;
    } catch (const Refusal &r) {
        // Only Refusal is caught; other exceptions leave this function. The line number is that of
        // the last line read.
        return Error::foreign("line " + std::to_string(parser.lineNumber()) + ": " + r.what)
            .context("not a policy text of this library");
    }
}

}  // namespace zorva::scene
