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

#include <tuple>

#include "document/setting_keys.h"
#include "zorva_scene_document/policy_text.h"

namespace zorva::scene::text_fields {

template <typename Owner, typename Member>
struct Field {
    const char *key;
    Member Owner::*member;
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(const char *key, Member Owner::*member) {
    return {key, member};
}

template <typename T>
struct Line;

// Lines that carry a quoted name right after their starting words.
template <typename T>
concept Titled = requires {
    Line<T>::title;
};

// How the keys shared with the document (setting_keys.h) are described here.
inline constexpr auto kField = [](const char *key, auto member) { return field(key, member); };

template <>
struct Line<PolicyHeader> {
    static constexpr const char *start = "scene ";
    static constexpr auto title = &PolicyHeader::scene;
    static constexpr auto fields = keys::sceneSettings(kField);
};

template <>
struct Line<PolicySection> {
    static constexpr const char *start = "section ";
    static constexpr auto title = &PolicySection::name;
    static constexpr auto fields =
        std::tuple{field("enabled", &PolicySection::enabled), field("interactive", &PolicySection::interactive),
                   field("addon", &PolicySection::addon)};
};

template <>
struct Line<PolicyRule> {
    static constexpr const char *start = "  rule";
    static constexpr auto fields = keys::ruleFields(kField);
};

// A variable line: the start, the name quoted, the kind's name, the list.
inline constexpr const char *kVariableStart = "  variable ";
// The line that closes a section: the start and the section's name quoted.
inline constexpr const char *kSectionEnd = "end ";

}  // namespace zorva::scene::text_fields
