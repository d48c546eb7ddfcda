// The scene document's JSON form, described once. Each object of the model
// lists its keys in the order they are written and checked, the member each
// one holds, and whether it may be absent; the member's type says how its
// value is written and read (a string, a boolean, a 32-bit integer, an
// interactive word, a list, or an object described here). The reader
// (document_reader.cpp) and the writer (document_writer.cpp) both walk these
// descriptions. The variable's value, a tagged union, is the one object they
// spell out themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>

#include "document/setting_keys.h"
#include "zorva_scene_document/document_model.h"

namespace zorva::scene::schema {

enum class Presence : uint8_t {
    Required,  // absent: refused ("missing field")
    Optional,  // an optional member: absent or null leaves it unset; written only when set
    ReadOnly,  // absent: false; never written back
};

template <typename Owner, typename Member>
struct Field : keys::KeyedMember<Owner, Member> {
    Presence presence;
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> required(const char *key, Member Owner::*member) {
    return {{key, member}, Presence::Required};
}

template <typename Owner, typename Member>
constexpr Field<Owner, Member> optional(const char *key, Member Owner::*member) {
    return {{key, member}, Presence::Optional};
}

template <typename Owner, typename Member>
constexpr Field<Owner, Member> readOnly(const char *key, Member Owner::*member) {
    return {{key, member}, Presence::ReadOnly};
}

// An object's description: `expected`, what a value of another JSON type is
// refused as ("invalid type: number, expected <expected>"), and its fields.
template <typename Fields>
struct Shape {
    const char *expected;
    Fields fields;
};

template <typename Fields>
constexpr Shape<Fields> shape(const char *expected, Fields fields) {
    return {expected, fields};
}

// The description of each object of the model (below); none of any other type.
template <typename T>
inline constexpr std::nullptr_t kObject = nullptr;

template <typename T>
concept Described = !std::is_null_pointer_v<std::remove_cv_t<decltype(kObject<T>)>>;

template <Described T>
struct Object {
    static constexpr const char *expected = kObject<T>.expected;
    static constexpr const auto &fields = kObject<T>.fields;
};

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A key whose member may be absent (std::optional) is optional, any other
// required: how the keys shared with the policy text (setting_keys.h) are
// described here.
inline constexpr auto kByType = []<typename Owner, typename Member>(const char *key, Member Owner::*member) {
    return Field<Owner, Member>{{key, member}, kIsOptional<Member> ? Presence::Optional : Presence::Required};
};

template <>
inline constexpr auto kObject<Policy> = shape("an object holding `scene`",
                                              std::tuple_cat(std::tuple{required("scene", &PolicyHeader::scene)},
                                                             keys::sceneSettings(kByType),
                                                             std::tuple{required("modules", &Policy::modules)}));

template <>
inline constexpr auto kObject<Module> =
    shape("an object holding `type`",
          std::tuple{required("type", &Module::type), required("enabled", &Module::enabled),
                     required("interactive", &Module::interactive), required("modules", &Module::modules),
                     required("rules", &Module::rules), required("variables", &Module::variables),
                     required("addon", &Module::addon), readOnly("enable_dyn_changed", &Module::enable_dyn_changed),
                     readOnly("section_changed", &Module::section_changed)});

template <>
inline constexpr auto kObject<PolicyRule> = shape("a rule object", keys::ruleFields(kByType));

template <>
inline constexpr auto kObject<Variable> = shape("an object holding `name`",
                                                std::tuple{required("name", &Variable::name),
                                                           required("value", &Variable::value)});

// The payload of a variable of kind "container".
template <>
inline constexpr auto kObject<Container> = shape("an object holding `status`",
                                                 std::tuple{required("status", &Container::status),
                                                            required("exectl", &Container::exectl),
                                                            required("netctl", &Container::netctl),
                                                            required("filectl", &Container::filectl)});

// The tagged union's two keys: {"type": variableKindName(kind), "value": payload}.
inline constexpr const char *kVariantTag = "type";
inline constexpr const char *kVariantPayload = "value";

}  // namespace zorva::scene::schema
