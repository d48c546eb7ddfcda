// The policy text's settings lines, described once: the scene line, a
// section's opening line and a rule line. Each lists the words that start
// it, the member written quoted right after them (where it has one), and its
// `key=value` fields in the order they are written and read. The member's
// type says how its value is written and read: a string quoted, a boolean
// `true`/`false`, a 32-bit integer in canonical decimal, an interactive word,
// a string list `["a", "b"]`; an optional string is written only when set.
// The writer (policy_text_writer.cpp) and the parser (policy_text_parser.cpp)
// both walk these descriptions; the variable lines, whose list type depends
// on the variable's kind, they spell out themselves.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "document/setting_keys.h"
#include "zorva_scene_document/policy_text.h"

namespace zorva::scene::text_fields {

template <typename Owner, typename Member>
using Field = keys::KeyedMember<Owner, Member>;

template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(const char *key, Member Owner::*member) {
    return {key, member};
}

// A line's description: the words that start it, the member quoted right
// after them (nullptr where there is none) and its fields.
template <typename Title, typename Fields>
struct Shape {
    const char *start;
    Title title;
    Fields fields;
};

template <typename Title, typename Fields>
constexpr Shape<Title, Fields> shape(const char *start, Title title, Fields fields) {
    return {start, title, fields};
}

// The description of each settings line (below).
template <typename T>
inline constexpr std::nullptr_t kLine = nullptr;

template <typename T>
struct Line {
    static constexpr const char *start = kLine<T>.start;
    static constexpr auto title = kLine<T>.title;
    static constexpr const auto &fields = kLine<T>.fields;
};

// Lines that carry a quoted name right after their starting words.
template <typename T>
concept Titled = !std::is_null_pointer_v<std::remove_cv_t<decltype(Line<T>::title)>>;

// How the keys shared with the document (setting_keys.h) are described here.
inline constexpr auto kField = [](const char *key, auto member) { return field(key, member); };

template <>
inline constexpr auto kLine<PolicyHeader> = shape("scene ", &PolicyHeader::scene, keys::sceneSettings(kField));

template <>
inline constexpr auto kLine<PolicySection> = shape("section ", &PolicySection::name,
                                                   std::tuple{field("enabled", &PolicySection::enabled),
                                                              field("interactive", &PolicySection::interactive),
                                                              field("addon", &PolicySection::addon)});

template <>
inline constexpr auto kLine<PolicyRule> = shape("  rule", nullptr, keys::ruleFields(kField));

// A variable line: the start, the name quoted, the kind's name, the list.
inline constexpr const char *kVariableStart = "  variable ";
// The line that closes a section: the start and the section's name quoted.
inline constexpr const char *kSectionEnd = "end ";

}  // namespace zorva::scene::text_fields
