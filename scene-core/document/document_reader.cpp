// Reading the scene document. A stack of frames, one per open object or list,
// builds the model from the text's events (a value, a key, an object or list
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
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "common/text.h"
#include "document/document_schema.h"
#include "zorva_scene_document/document_model.h"

namespace zorva::scene {

namespace {

// Only its SAX parser and the parser's value types are used.
using Json = nlohmann::json;

enum class Kind : uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Object, List };

// A JSON type's name in messages.
const char *kindName(Kind kind) {
    static constexpr const char *kNames[] = {"null",   "boolean", "number", "number",
                                             "number", "string",  "object", "array"};
    return kNames[static_cast<size_t>(kind)];
}

// A value as the parser reports it: a scalar, or the start of an object or list.
struct Value {
    Kind kind;
    bool boolean = false;
    uint64_t whole = 0;           // Unsigned
    int64_t negative = 0;         // Signed (the parser reports negative whole numbers so)
    std::string *text = nullptr;  // String; may be moved from
    // A whole zero whose text may have been "-0" (nlohmann: Signed), read
    // as Unsigned by a parser that does not keep the sign.
    bool signLost = false;
};

constexpr const char *kNoVariant = "data did not match any variant of untagged enum VariableTypes";

// How much of a document's string a message quotes (escaped), so that a
// string of megabytes cannot flood the log.
constexpr size_t kMaxQuotedBytes = 256;

std::string wrongType(const char *key, const Value &v, const char *expected) {
    return std::string("invalid type for `") + key + "`: " + kindName(v.kind) + ", expected " + expected;
}

// Whole numbers within 32 bits only: no silent truncation.
bool toInt32(const Value &v, int32_t &out) {
    if (v.kind == Kind::Unsigned && v.whole <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        out = static_cast<int32_t>(v.whole);
        return true;
    }
    if (v.kind == Kind::Signed && v.negative >= std::numeric_limits<int32_t>::min()) {
        out = static_cast<int32_t>(v.negative);
        return true;
    }
    return false;
}

void readInteractive(Interactive &slot, const Value &v, std::string &error) {
    if (v.kind != Kind::String) {
        error = std::string("invalid interactive value : invalid type: ") + kindName(v.kind) +
                ", expected string representation of interactive enum";
        return;
    }
    for (auto candidate : {Interactive::Disabled, Interactive::Authorize, Interactive::Notice}) {
        if (*v.text == interactiveName(candidate)) {
            slot = candidate;
            return;
        }
    }
    error = "failed to convert to Interactive :invalid value \"" + escapedPrefix(*v.text, kMaxQuotedBytes) + "\"";
}

// An open object or list. A value starting in it is either a scalar, taken
// at once, or an object or list, for which the frame that reads it is
// returned (none: it is skipped, and so is all it holds).
class Frame {
public:
    virtual ~Frame() = default;
    virtual std::unique_ptr<Frame> value(Value &v) = 0;
    virtual void key(std::string_view /*name*/) {}
    virtual void close() {}
    // Whether a number's sign decides how its value reads.
    virtual bool readsSign() const { return false; }
};

using FramePtr = std::unique_ptr<Frame>;

// Reads the value `v` into `slot`, a member named `key`, or its refusal into
// `error`. `depth`: how deep in the module tree the slot lies.
template <typename T>
FramePtr read(T &slot, Value &v, const char *key, std::string &error, int depth);

// An object that document_schema.h describes. The refusals of its members
// are kept apart until it closes, then the first in the schema's order is
// the object's.
template <typename T>
class ObjectFrame final : public Frame {
public:
    ObjectFrame(T &target, std::string &error, int depth) : target_(target), error_(error), depth_(depth) {}

    void key(std::string_view name) override {
        current_ = kCount;
        forEachField([&](size_t i, const auto &field) {
            if (name != field.key)
                return false;
            current_ = i;
            seen_[i] = true;
            errors_[i].clear();
            return true;
        });
    }

    FramePtr value(Value &v) override {
        FramePtr child;
        forEachField([&](size_t i, const auto &field) {
            if (i != current_)
                return false;
            child = read(target_.*field.member, v, field.key, errors_[i], depth_);
            return true;
        });
        return child;  // none for an unknown key: skipped
    }

    void close() override {
        forEachField([&](size_t i, const auto &field) {
            if (!seen_[i] && field.presence == schema::Presence::Required)
                error_ = std::string("missing field `") + field.key + "`";
            else if (!errors_[i].empty())
                error_ = std::move(errors_[i]);
            else
                return false;
            return true;
        });
    }

private:
    static constexpr const auto &kFields = schema::Object<T>::fields;
    static constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;

    // Calls f(index, field) in the schema's order until it returns true.
    template <typename F>
    static void forEachField(F &&f) {
        [&]<size_t... I>(std::index_sequence<I...>) { (f(I, std::get<I>(kFields)) || ...); }
        (std::make_index_sequence<kCount>());
    }

    T &target_;
    std::string &error_;
    int depth_;
    size_t current_ = kCount;
    std::array<bool, kCount> seen_{};
    std::array<std::string, kCount> errors_;
};

// A list member. The first refused item is the list's refusal; the items
// after it are only skipped.
template <typename T>
class ListFrame final : public Frame {
public:
    ListFrame(std::vector<T> &items, const char *key, std::string &error, int depth)
        : items_(items), key_(key), error_(error), depth_(depth) {}

    FramePtr value(Value &v) override {
        if (!error_.empty())
            return nullptr;
        if constexpr (std::is_same_v<T, std::string>) {
            if (v.kind == Kind::String)
                items_.push_back(std::move(*v.text));
            else
                error_ = wrongType(key_, v, "a string in the list");
            return nullptr;
        } else {
            items_.emplace_back();
            return read(items_.back(), v, key_, error_, depth_);
        }
    }

private:
    std::vector<T> &items_;
    const char *key_;
    std::string &error_;
    int depth_;
};

// A variable's value, of either form until its tag says which: a list read
// both as uids and as strings, or a container's states.
struct Payload {
    std::optional<Kind> kind;
    std::vector<std::string> strings;
    bool allStrings = true;
    std::vector<uint32_t> uids;
    bool allUids = true;
    Container container;
    std::string containerError;
};

class PayloadListFrame final : public Frame {
public:
    explicit PayloadListFrame(Payload &payload) : p_(payload) {}

    bool readsSign() const override { return true; }

    FramePtr value(Value &v) override {
        bool isString = v.kind == Kind::String;
        // Only whole numbers from 0 to 2^32-1.
        bool isUid = v.kind == Kind::Unsigned && v.whole <= std::numeric_limits<uint32_t>::max();
        if (isString && p_.allStrings)
            p_.strings.push_back(std::move(*v.text));
        if (isUid && p_.allUids)
            p_.uids.push_back(static_cast<uint32_t>(v.whole));
        if (!isString) {
            p_.allStrings = false;
            p_.strings.clear();
        }
        if (!isUid) {
            p_.allUids = false;
            p_.uids.clear();
        }
        return nullptr;
    }

private:
    Payload &p_;
};

// The tagged union {"type": kind, "value": payload}; whatever does not
// match a variant is refused with one message.
class VariantFrame final : public Frame {
public:
    VariantFrame(VariableTypes &target, std::string &error) : target_(target), error_(error) {}

    void key(std::string_view name) override {
        current_ = name == schema::kVariantTag       ? Current::Tag
                   : name == schema::kVariantPayload ? Current::Payload
                                                     : Current::Other;
    }

    FramePtr value(Value &v) override {
        if (current_ == Current::Tag) {
            tag_.reset();
            for (size_t i = 0; v.kind == Kind::String && i <= static_cast<size_t>(VariableKind::Container); ++i)
                if (*v.text == variableKindName(static_cast<VariableKind>(i)))
                    tag_ = static_cast<VariableKind>(i);
            return nullptr;
        }
        if (current_ != Current::Payload)
            return nullptr;
        payload_ = Payload{};
        payload_.kind = v.kind;
        if (v.kind == Kind::List)
            return std::make_unique<PayloadListFrame>(payload_);
        if (v.kind == Kind::Object)
            return std::make_unique<ObjectFrame<Container>>(payload_.container, payload_.containerError, 0);
        return nullptr;
    }

    void close() override {
        const auto kind = payload_.kind;
        if (tag_ == VariableKind::Uid && kind == Kind::List && payload_.allUids)
            target_ = VariableTypes::uids(std::move(payload_.uids));
        else if (tag_ == VariableKind::Container && kind == Kind::Object && payload_.containerError.empty())
            target_ = VariableTypes::container(payload_.container);
        else if (tag_ && tag_ != VariableKind::Uid && tag_ != VariableKind::Container && kind == Kind::List &&
                 payload_.allStrings)
            target_ = VariableTypes::strings(*tag_, std::move(payload_.strings));
        else
            error_ = kNoVariant;
    }

private:
    enum class Current : uint8_t { Other, Tag, Payload };
    VariableTypes &target_;
    std::string &error_;
    Current current_ = Current::Other;
    std::optional<VariableKind> tag_;
    Payload payload_;
};

template <typename T>
FramePtr read(T &slot, Value &v, const char *key, std::string &error, int depth) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.kind == Kind::String)
            slot = std::move(*v.text);
        else
            error = wrongType(key, v, "a string");
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (v.kind == Kind::Null)
            slot.reset();
        else if (v.kind == Kind::String)
            slot = std::move(*v.text);
        else
            error = wrongType(key, v, "a string");
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.kind == Kind::Boolean)
            slot = v.boolean;
        else
            error = wrongType(key, v, "a boolean");
    } else if constexpr (std::is_same_v<T, int32_t>) {
        if (!toInt32(v, slot))
            error = wrongType(key, v, "a 32-bit integer");
    } else if constexpr (std::is_same_v<T, Interactive>) {
        readInteractive(slot, v, error);
    } else if constexpr (std::is_same_v<T, VariableTypes>) {
        if (v.kind == Kind::Object)
            return std::make_unique<VariantFrame>(slot, error);
        error = kNoVariant;
    } else if constexpr (schema::Described<T>) {
        // The document itself, or an item of a list of objects. A module
        // deeper than the cap is refused whatever it holds.
        constexpr bool kModule = std::is_same_v<T, Module>;
        if (kModule && depth >= kMaxModuleDepth)
            error = "module tree deeper than " + std::to_string(kMaxModuleDepth) + " levels";
        else if (v.kind == Kind::Object)
            return std::make_unique<ObjectFrame<T>>(slot, error, kModule ? depth + 1 : depth);
        else
            error = std::string("invalid type: ") + kindName(v.kind) + ", expected " + schema::Object<T>::expected;
    } else {
        // A list; a duplicate key's list starts again.
        constexpr bool kStrings = std::is_same_v<T, std::vector<std::string>>;
        if (v.kind != Kind::List) {
            error = wrongType(key, v, kStrings ? "a list of strings" : "a list");
            return nullptr;
        }
        slot.clear();
        return std::make_unique<ListFrame<typename T::value_type>>(slot, key, error, depth);
    }
    return nullptr;
}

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
            return read(policy_, v, nullptr, shapeError, 0);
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
