// Reading the scene document. A stack of frames, one per open object or list
// (document_values.cpp), builds the model from the text's events (a value, a key, an object or list
// opening or closing) directly, as document_schema.h describes it. No
// JSON tree of our own is built, and each key is matched against the few
// that its object knows (others are skipped), so the time is linear in the
// text whatever the number of keys or items.
//
// The events come from one of two parsers. simdjson first: it checks the
// whole text at once (UTF-8, strings, numbers, structure, nesting up to
// kMaxJsonDepth), several times faster than a byte-at-a-time lexer on long
// lists of paths, and its parsed form is walked in text order. nlohmann's
// SAX parser decides every text simdjson refuses, and every text whose
// reading depends on what simdjson's form does not keep (the sign of a
// zero, which tells a uid from a negative number): what is accepted, what is
// refused and every message are nlohmann's, as they were with it alone.
// simdjson is stricter, never more lenient: a text it accepts nlohmann
// accepts too, with the same values (the document's tests and fuzz target
// hold the two to the reference reader).
//
// The refusals are those of reading the whole text as JSON first and then
// matching the tree against the types: a syntax error anywhere wins over a
// value of a wrong type, and of several wrong values in an object the first
// in the schema's order (not the text's) is named. Of duplicate keys the
// last one counts: a value's refusal is dropped when its key comes again.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "document/document_values.h"
#include "zorva_scene_document/document_model.h"

namespace zorva::scene {

namespace {

// Only its SAX parser and the parser's value types are used.
using Json = nlohmann::json;

using reading::FramePtr;
using reading::Kind;
using reading::Value;

// Takes the text's events, from nlohmann's SAX parser (whose handler it is)
// or from walkParsed: hands each to the innermost open frame (a skipped
// object or list has none), and refuses nesting deeper than kMaxJsonDepth.
class DocumentReader {
public:
    explicit DocumentReader(Policy &policy) : policy_(policy) { stack_.reserve(kMaxJsonDepth); }

    bool null() { return scalar(Value{Kind::Null}); }
    bool boolean(bool b) { return scalar(Value{.kind = Kind::Boolean, .boolean = b}); }
    bool number_unsigned(Json::number_unsigned_t n) { return scalar(Value{.kind = Kind::Unsigned, .whole = n}); }
    bool number_integer(Json::number_integer_t n) { return scalar(Value{.kind = Kind::Signed, .negative = n}); }
    bool number_float(Json::number_float_t, const Json::string_t &) { return scalar(Value{Kind::Float}); }
    bool string(Json::string_t &s) { return scalar(Value{.kind = Kind::String, .text = &s}); }
    bool binary(Json::binary_t &) { return false; }  // not in JSON text
    bool start_object(size_t) { return open(Kind::Object); }
    bool start_array(size_t) { return open(Kind::List); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t &name) { return key(std::string_view(name)); }

    bool key(std::string_view name) {
        if (stack_.back())
            stack_.back()->key(name);
        return true;
    }

    // A whole zero from a parser that does not say whether it was written "-0".
    bool zeroOfLostSign() { return scalar(Value{.kind = Kind::Unsigned, .signLost = true}); }

    bool parse_error(size_t position, const std::string & /*lastToken*/, const nlohmann::detail::exception &e) {
        std::string reason;
        if (e.id == 406) {
            reason = "number out of range";
        } else {
            // What nlohmann says after "syntax error ", without the part
            // that quotes the input ("; last read: '...'").
            std::string what = e.what();
            size_t at = what.find("syntax error ");
            reason = at == std::string::npos ? "not JSON" : what.substr(at + 13);
            reason.resize(std::min(reason.size(), reason.find("; last read: '")));
        }
        // nlohmann counts the bytes read, the offending one included.
        syntaxError = "syntax error at byte " + std::to_string(position == 0 ? 0 : position - 1) + ": " + reason;
        return false;
    }

    std::string syntaxError;  // the text is not JSON
    std::string shapeError;   // the JSON does not match the types
    bool undecided = false;   // a value whose reading needs its sign, which was lost

private:
    FramePtr start(Value &v) {
        if (stack_.empty())
            return reading::readDocument(policy_, v, shapeError);
        return stack_.back() ? stack_.back()->value(v) : nullptr;
    }

    bool scalar(Value v) {
        if (v.signLost && !stack_.empty() && stack_.back() && stack_.back()->readsSign()) {
            undecided = true;
            return false;
        }
        start(v);
        return true;
    }

    bool open(Kind kind) {
        if (stack_.size() >= kMaxJsonDepth) {
            syntaxError = "syntax error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        Value v{kind};
        stack_.push_back(start(v));
        return true;
    }

    bool close() {
        if (stack_.back())
            stack_.back()->close();
        stack_.pop_back();
        return true;
    }

    Policy &policy_;
    std::vector<FramePtr> stack_;
};

// Hands simdjson's parsed form of the text to the reader as the events
// nlohmann's SAX parser would report, in text order (duplicate keys
// included). Numbers take nlohmann's kinds: a whole number is Unsigned when
// not negative, Signed when negative (simdjson parses past 64 bits to an
// error, nlohmann to a fraction: such texts are nlohmann's to read).
bool walkParsed(simdjson::dom::element e, DocumentReader &reader) {
    using Type = simdjson::dom::element_type;
    switch (e.type()) {
    case Type::OBJECT: {
        if (!reader.start_object(0))
            return false;
        for (simdjson::dom::key_value_pair member : simdjson::dom::object(e)) {
            if (!reader.key(member.key) || !walkParsed(member.value, reader))
                return false;
        }
        return reader.end_object();
    }
    case Type::ARRAY: {
        if (!reader.start_array(0))
            return false;
        for (simdjson::dom::element item : simdjson::dom::array(e))
            if (!walkParsed(item, reader))
                return false;
        return reader.end_array();
    }
    case Type::INT64: {
        int64_t n = e.get_int64().value_unsafe();
        if (n == 0)
            return reader.zeroOfLostSign();
        return n > 0 ? reader.number_unsigned(static_cast<uint64_t>(n)) : reader.number_integer(n);
    }
    case Type::UINT64:
        return reader.number_unsigned(e.get_uint64().value_unsafe());
    case Type::DOUBLE:
        return reader.number_float(0, {});
    case Type::STRING: {
        std::string text(e.get_string().value_unsafe());
        return reader.string(text);
    }
    case Type::BOOL:
        return reader.boolean(e.get_bool().value_unsafe());
    case Type::NULL_VALUE:
        return reader.null();
    }
    return false;
}

// What simdjson's parsed form of the text takes, all of it at once (nlohmann's
// events take none): the text and its strings again, and for each value a
// tape entry of eight or sixteen bytes, most of them behind a comma (about
// 24 bytes a comma in all, measured on a list of one-digit numbers). A
// hostile list of one-digit numbers near the 32 MiB limit would take
// about 500 MiB. A text whose parsed form would pass kMaxFastMemory goes to
// nlohmann alone; a list of 100,000 paths (9 MB) stays on the fast path.
constexpr std::size_t kMaxFastMemory = 64u << 20;

bool fitsFastPath(std::string_view bytes) {
    if (bytes.size() > kMaxFastMemory / 3)
        return false;
    const auto commas = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), ','));
    return 3 * bytes.size() + 24 * commas <= kMaxFastMemory;
}

// The model, when simdjson accepts the text and its form says all that the
// reading needs; nothing otherwise, and nlohmann decides.
std::optional<Result<Policy>> readParsed(std::string_view bytes, const char *context) {
    if (!fitsFastPath(bytes))
        return std::nullopt;
    simdjson::dom::parser parser;
    if (parser.allocate(bytes.size(), kMaxJsonDepth) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::element root;
    // Copied into a buffer with the padding simdjson reads past the end.
    if (parser.parse(bytes.data(), bytes.size(), true).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    Policy policy;
    DocumentReader reader(policy);
    if (!walkParsed(root, reader) || !reader.syntaxError.empty())
        return std::nullopt;
    if (!reader.shapeError.empty())
        return Result<Policy>(Error::foreign(std::move(reader.shapeError)).context(context));
    return Result<Policy>(std::move(policy));
}

}  // namespace

Result<Policy> parsePolicy(std::string_view bytes) {
    constexpr const char *kContext = "when deserializing loaded json bytes to policy";
    // nlohmann takes a NUL byte for the end of the text and ignores the rest.
    if (size_t nul = bytes.find('\0'); nul != std::string_view::npos)
        return Error::foreign("syntax error at byte " + std::to_string(nul) + ": a NUL byte").context(kContext);
    try {
        if (auto parsed = readParsed(bytes, kContext))
            return std::move(*parsed);
        Policy policy;
        DocumentReader reader(policy);
        if (!Json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &reader))
            return Error::foreign(std::move(reader.syntaxError)).context(kContext);
        if (!reader.shapeError.empty())
            return Error::foreign(std::move(reader.shapeError)).context(kContext);
        return policy;
    } catch (const std::bad_alloc &) {
        return Error::foreign("out of memory").context(kContext);
    }
}

}  // namespace zorva::scene
