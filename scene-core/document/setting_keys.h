// The keys that the scene document and the policy text share: the scene's
// settings after its name, and a rule's fields, each with the member it
// holds, in the order both write and read them. Each side wraps a key and its
// member in its own field description through `make`
// (document_schema.h, policy_text_fields.h).
#pragma once

#include <tuple>

#include "zorva_scene_document/document_model.h"

namespace zorva::scene::keys {

// A key and the member its value is held in: a field of the policy text, and
// the part of a document's field that the two share.
template <typename Owner, typename Member>
struct KeyedMember {
    const char *key;
    Member Owner::*member;
};

template <typename Make>
constexpr auto sceneSettings(Make make) {
    return std::tuple{make("enabled", &PolicyHeader::enabled),         make("addon", &PolicyHeader::addon),
                      make("priority", &PolicyHeader::priority),       make("audit", &PolicyHeader::audit),
                      make("interactive", &PolicyHeader::interactive), make("third_party", &PolicyHeader::third_party),
                      make("version", &PolicyHeader::version)};
}

template <typename Make>
constexpr auto ruleFields(Make make) {
    return std::tuple{make("name", &PolicyRule::name),
                      make("operation", &PolicyRule::operation),
                      make("user", &PolicyRule::user),
                      make("subject", &PolicyRule::subject),
                      make("object", &PolicyRule::object),
                      make("object_type", &PolicyRule::object_type),
                      make("permission", &PolicyRule::permission),
                      make("func", &PolicyRule::func),
                      make("eval_func", &PolicyRule::eval_func)};
}

}  // namespace zorva::scene::keys
