// The reference reading of the scene document, for tests, the document's
// fuzz target and the reader's benchmark only: the library's own reader
// before it read the text through nlohmann's SAX parser. First the text into
// a tree (this file), then the tree into the model (readPolicyTree). The tree is the one nlohmann's parser
// builds (same values, same number kinds, keys in document order, the last
// of duplicate keys winning at the first one's place), but the reading takes
// time linear in the text: nlohmann's ordered objects look each new key up
// by a linear search, which lets one object of a few hundred thousand keys
// in a hostile document hold the caller for minutes. Nesting deeper than
// kMaxJsonDepth is refused, and so is anything but blanks after the value
// (nlohmann stops reading at a NUL byte and ignores the rest). The document's fuzz target checks the tree
// against nlohmann's parser.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorva_scene_document/document_model.h"
#include "zorva_scene_document/error.h"

namespace zorva::scene {

using Json = nlohmann::ordered_json;

// nlohmann's conversions between the model and a tree (the tree of a
// written document, the model of a tree). Found by nlohmann's get<>() and
// assignments through argument-dependent lookup, hence in this namespace;
// those of Container (vault_record's type) are called by name.
void to_json(Json &j, const Interactive &v);
void from_json(const Json &j, Interactive &v);
void to_json(Json &j, const PolicyRule &v);
void from_json(const Json &j, PolicyRule &v);
void to_json(Json &j, const Container &v);
void from_json(const Json &j, Container &v);
void to_json(Json &j, const VariableTypes &v);
void from_json(const Json &j, VariableTypes &v);
void to_json(Json &j, const Variable &v);
void from_json(const Json &j, Variable &v);
void to_json(Json &j, const Module &v);
void from_json(const Json &j, Module &v);
void to_json(Json &j, const Policy &v);
void from_json(const Json &j, Policy &v);

namespace reference {

// The tree, or a syntax error naming the byte offset where it was found.
Result<Json> readJson(std::string_view text);

// readJson, then from_json: the model, or the refusal with the library's
// context message.
Result<Policy> readPolicyTree(std::string_view bytes);

// How parsePolicy's reading of `bytes` differs from readPolicyTree's; empty
// when they agree: the same model, or both refused, with the same message
// unless the text is not JSON (the syntax errors are worded apart).
std::string readingDifference(std::string_view bytes);

}  // namespace reference

}  // namespace zorva::scene
