// The value readers of the scene document: each frame reads one object or
// list of the text into the model, as document_schema.h describes it, and
// keeps its refusal the way reading the whole text as JSON and then matching
// it against the types would (see document_reader.cpp).
#include "document/document_values.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sysutil/text.h"
#include "document/document_schema.h"

namespace zorva::scene::reading {

namespace {

// A JSON type's name in messages.
const char *kindName(Kind kind) {
    static constexpr const char *kNames[] = {"null",   "boolean", "number", "number",
                                             "number", "string",  "object", "array"};
    return kNames[static_cast<size_t>(kind)];
}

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
    error = "failed to convert to Interactive :invalid value \"" + vrex::sys::escapedPrefix(*v.text, kMaxQuotedBytes) +
            "\"";
}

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

}  // namespace

FramePtr readDocument(Policy &policy, Value &v, std::string &error) { return read(policy, v, nullptr, error, 0); }

}  // namespace zorva::scene::reading
