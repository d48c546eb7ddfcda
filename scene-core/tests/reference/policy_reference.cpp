// The reference conversions between the model and nlohmann's tree: the
// library's own before its reader and writer walked document_schema.h.
#include <limits>
#include <new>
#include <stdexcept>

#include "reference/json_reference.h"
#include "sysutil/text.h"

namespace zorva::scene {

namespace {

// A document that does not match the types. Thrown inside the conversions
// and turned into an Error by parsePolicy.
class ShapeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every failure inside a variable's conversion is reported with this one message, whatever the
// inner cause.
constexpr const char *kNoVariant = "data did not match any variant of untagged enum VariableTypes";

// Refuses a non-object parent and an absent key with different messages. A present key whose value
// is null is returned as it is.
const Json &member(const Json &j, const char *key) {
    if (!j.is_object())
        throw ShapeError(std::string("invalid type: ") + j.type_name() + ", expected an object holding `" + key + "`");
    auto it = j.find(key);
    if (it == j.end())
        throw ShapeError(std::string("missing field `") + key + "`");
    return *it;
}

// The message names the key, the kind of value found and what was expected, for example: invalid
// type for `enabled`: string, expected a boolean.
[[noreturn]] void wrongType(const char *key, const Json &v, const char *expected) {
    throw ShapeError(std::string("invalid type for `") + key + "`: " + v.type_name() + ", expected " + expected);
}

// Only a JSON string is accepted. Numbers and null are refused, not converted.
std::string readString(const Json &j, const char *key) {
    const Json &v = member(j, key);
    if (!v.is_string())
        wrongType(key, v, "a string");
    return v.get<std::string>();
}

bool readBool(const Json &j, const char *key) {
    const Json &v = member(j, key);
    if (!v.is_boolean())
        wrongType(key, v, "a boolean");
    return v.get<bool>();
}

// Absent means false.
bool readOptionalBool(const Json &j, const char *key) {
    // Absent gives false, but a present null or any other non-boolean is refused.
    auto it = j.find(key);
    if (it == j.end())
        return false;
    if (!it->is_boolean())
        wrongType(key, *it, "a boolean");
    return it->get<bool>();
}

// Integers must be whole numbers within 32 bits: no silent truncation.
bool toInt32(const Json &v, int32_t &out) {
    // Non-negative literals arrive as unsigned, so 2147483648 fails here. Negative ones are
    // signed, so -2147483649 fails below.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return false;
        out = static_cast<int32_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        auto s = v.get<int64_t>();
        if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max())
            return false;
        out = static_cast<int32_t>(s);
        return true;
    }
    // Floating values are never accepted, even 1.0 or 2e0.
    return false;
}

int32_t readInt32(const Json &j, const char *key) {
    const Json &v = member(j, key);
    int32_t out = 0;
    if (!toInt32(v, out))
        wrongType(key, v, "a 32-bit integer");
    return out;
}

// The whole list is refused at the first item that is not a string.
std::vector<std::string> stringListOf(const Json &v, const char *key) {
    if (!v.is_array())
        wrongType(key, v, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto &item : v) {
        if (!item.is_string())
            wrongType(key, item, "a string in the list");
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<std::string> readStringList(const Json &j, const char *key) { return stringListOf(member(j, key), key); }

// Each item is converted through get<T>, which finds the from_json overloads in this file. A
// refusal inside any item stops the whole list.
template <typename T>
std::vector<T> readList(const Json &j, const char *key) {
    const Json &v = member(j, key);
    if (!v.is_array())
        wrongType(key, v, "a list");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto &item : v)
        out.push_back(item.template get<T>());
    return out;
}

// Depth of the Module conversion in progress on this thread.
thread_local int moduleDepth = 0;

// Counts nested Module conversions on this thread. Each level holds one guard while its children
// convert through readList<Module>.
struct DepthGuard {
    DepthGuard() {
        // The count is undone here because a constructor that throws never runs the destructor.
        if (++moduleDepth > kMaxModuleDepth) {
            --moduleDepth;
            throw ShapeError("module tree deeper than " + std::to_string(kMaxModuleDepth) + " levels");
        }
    }
    // Also runs when a conversion below throws, so the count is back to zero once the outermost
    // Module returns or fails.
    ~DepthGuard() { --moduleDepth; }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
};

}  // namespace

void to_json(Json &j, const Interactive &v) { j = interactiveName(v); }

// The match is case-sensitive: only "disabled", "authorize" and "notice" are accepted. A refused
// value is quoted through escapedPrefix, capped at 256.
void from_json(const Json &j, Interactive &v) {
    if (!j.is_string())
        throw ShapeError(std::string("invalid interactive value : invalid type: ") + j.type_name() +
                         ", expected string representation of interactive enum");
    const auto &text = j.get_ref<const std::string &>();
    if (text == "disabled")
        v = Interactive::Disabled;
    else if (text == "authorize")
        v = Interactive::Authorize;
    else if (text == "notice")
        v = Interactive::Notice;
    else
        throw ShapeError("failed to convert to Interactive :invalid value \"" + vrex::sys::escapedPrefix(text, 256) +
                         "\"");
}

// "name" is written only when it is set. Every other field is always written.
void to_json(Json &j, const PolicyRule &v) {
    j = Json::object();
    if (v.name)
        j["name"] = *v.name;
    j["operation"] = v.operation;
    j["user"] = v.user;
    j["subject"] = v.subject;
    j["object"] = v.object;
    j["object_type"] = v.object_type;
    j["permission"] = v.permission;
    j["func"] = v.func;
    j["eval_func"] = v.eval_func;
}

void from_json(const Json &j, PolicyRule &v) {
    if (!j.is_object())
        throw ShapeError(std::string("invalid type: ") + j.type_name() + ", expected a rule object");
    auto name = j.find("name");
    // Absent and null both leave the rule without a name, while any other non-string is refused.
    if (name != j.end() && !name->is_null()) {
        if (!name->is_string())
            wrongType("name", *name, "a string");
        v.name = name->get<std::string>();
    } else {
        v.name.reset();
    }
    v.operation = readString(j, "operation");
    v.user = readString(j, "user");
    v.subject = readString(j, "subject");
    v.object = readString(j, "object");
    v.object_type = readString(j, "object_type");
    v.permission = readStringList(j, "permission");
    v.func = readString(j, "func");
    v.eval_func = readString(j, "eval_func");
}

void to_json(Json &j, const Container &v) {
    j = Json::object();
    j["status"] = v.status;
    j["exectl"] = v.exectl;
    j["netctl"] = v.netctl;
    j["filectl"] = v.filectl;
}

// Each field must be a whole number within 32 bits. The object check is done by member.
void from_json(const Json &j, Container &v) {
    v.status = readInt32(j, "status");
    v.exectl = readInt32(j, "exectl");
    v.netctl = readInt32(j, "netctl");
    v.filectl = readInt32(j, "filectl");
}

// "type" is always written. "value" is written only when one of the three accessors returns a list
// or a container.
void to_json(Json &j, const VariableTypes &v) {
    j = Json::object();
    j["type"] = variableKindName(v.kind());
    if (const auto *uids = v.uidList())
        j["value"] = *uids;
    else if (const auto *strings = v.stringList())
        j["value"] = *strings;
    else if (const auto *c = v.containerValue())
        to_json(j["value"], *c);
}

void from_json(const Json &j, VariableTypes &v) {
    if (!j.is_object())
        throw ShapeError(kNoVariant);
    auto type = j.find("type");
    auto value = j.find("value");
    if (type == j.end() || value == j.end() || !type->is_string())
        throw ShapeError(kNoVariant);
    const auto &name = type->get_ref<const std::string &>();
    // Finds the kind by comparing names from index 0 up to Container's index. A name matching none
    // of these is refused.
    size_t index = 0;
    while (index <= static_cast<size_t>(VariableKind::Container) &&
           name != variableKindName(static_cast<VariableKind>(index)))
        ++index;
    if (index > static_cast<size_t>(VariableKind::Container))
        throw ShapeError(kNoVariant);
    auto kind = static_cast<VariableKind>(index);
    // Any refusal below, including one raised deep inside the Container fields, is replaced by
    // kNoVariant.
    try {
        if (kind == VariableKind::Uid) {
            if (!value->is_array())
                throw ShapeError(kNoVariant);
            std::vector<uint32_t> uids;
            uids.reserve(value->size());
            // Example: -1 is stored as signed and 4294967296 is too large, so both are refused,
            // while 4294967295 is accepted.
            for (const auto &item : *value) {
                // Only whole numbers from 0 to 2^32-1; nlohmann keeps non-negative literals unsigned.
                if (!item.is_number_unsigned() || item.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
                    throw ShapeError(kNoVariant);
                uids.push_back(static_cast<uint32_t>(item.get<uint64_t>()));
            }
            v = VariableTypes::uids(std::move(uids));
        } else if (kind == VariableKind::Container) {
            Container c;
            from_json(*value, c);
            v = VariableTypes::container(c);
        } else {
            v = VariableTypes::strings(kind, stringListOf(*value, "value"));
        }
    } catch (const ShapeError &) {
        throw ShapeError(kNoVariant);
    }
}

void to_json(Json &j, const Variable &v) {
    j = Json::object();
    j["name"] = v.name;
    j["value"] = v.value;
}

// The value's conversion runs through from_json(VariableTypes), so every problem in it reads as
// kNoVariant.
void from_json(const Json &j, Variable &v) {
    v.name = readString(j, "name");
    v.value = member(j, "value").get<VariableTypes>();
}

void to_json(Json &j, const Module &v) {
    j = Json::object();
    j["type"] = v.type;
    j["enabled"] = v.enabled;
    j["interactive"] = v.interactive;
    j["modules"] = v.modules;
    j["rules"] = v.rules;
    j["variables"] = v.variables;
    j["addon"] = v.addon;
}

// The guard is made first, so an over-deep tree is refused before any field is read.
void from_json(const Json &j, Module &v) {
    DepthGuard guard;
    v.type = readString(j, "type");
    v.enabled = readBool(j, "enabled");
    v.interactive = member(j, "interactive").get<Interactive>();
    v.modules = readList<Module>(j, "modules");
    v.rules = readList<PolicyRule>(j, "rules");
    v.variables = readList<Variable>(j, "variables");
    v.addon = readString(j, "addon");
    // These two are optional and default to false. Every other Module field is required.
    v.enable_dyn_changed = readOptionalBool(j, "enable_dyn_changed");
    v.section_changed = readOptionalBool(j, "section_changed");
}

void to_json(Json &j, const Policy &v) {
    j = Json::object();
    j["scene"] = v.scene;
    j["enabled"] = v.enabled;
    j["addon"] = v.addon;
    j["priority"] = v.priority;
    j["audit"] = v.audit;
    j["interactive"] = v.interactive;
    j["third_party"] = v.third_party;
    j["version"] = v.version;
    j["modules"] = v.modules;
}

// The top level has no depth guard: each module in the list starts the count at one level.
void from_json(const Json &j, Policy &v) {
    v.scene = readString(j, "scene");
    v.enabled = readBool(j, "enabled");
    v.addon = readString(j, "addon");
    v.priority = readInt32(j, "priority");
    v.audit = readBool(j, "audit");
    v.interactive = member(j, "interactive").get<Interactive>();
    v.third_party = readBool(j, "third_party");
    v.version = readInt32(j, "version");
    v.modules = readList<Module>(j, "modules");
}

namespace reference {

// Two steps: a syntax error from readJson keeps its own message with the context added, while
// shape, library and allocation failures are caught around the conversion and become foreign
// errors with the same context.
Result<Policy> readPolicyTree(std::string_view bytes) {
    constexpr const char *kContext = "when deserializing loaded json bytes to policy";
    try {
        auto tree = readJson(bytes);
        if (!tree)
            return std::move(tree.error()).context(kContext);
        // get<Policy> finds from_json(Policy) by argument-dependent lookup. Every ShapeError
        // raised inside it reaches the catch below.
        return tree.value().get<Policy>();
    } catch (const ShapeError &e) {
        return Error::foreign(e.what()).context(kContext);
    } catch (const Json::exception &e) {
        return Error::foreign(e.what()).context(kContext);
    } catch (const std::bad_alloc &) {
        return Error::foreign("out of memory").context(kContext);
    }
}

// Compares parsePolicy with this reference reading. An empty result means they agree, and any
// other string names the difference.
std::string readingDifference(std::string_view bytes) {
    auto ours = parsePolicy(bytes);
    auto theirs = readPolicyTree(bytes);
    if (ours.ok() && theirs.ok())
        return ours.value() == theirs.value() ? std::string() : "another model";
    // Exactly one side accepted, and the message carries the other side's refusal.
    if (ours.ok() || theirs.ok())
        return ours.ok() ? "accepted, the reference refuses: " + theirs.error().chain()
                         : "refused, the reference accepts: " + ours.error().chain();
    // Both refused. If the reference found a syntax error, any syntax error from parsePolicy
    // counts as agreement, since the two readers word them differently. Otherwise the whole chains
    // must match.
    bool notJson = theirs.error().chain().find(": syntax error at byte ") != std::string::npos;
    if (notJson ? ours.error().chain().find(": syntax error") == std::string::npos
                : ours.error().chain() != theirs.error().chain())
        return "refused as \"" + ours.error().chain() + "\", the reference as \"" + theirs.error().chain() + "\"";
    return {};
}

}  // namespace reference

}  // namespace zorva::scene
