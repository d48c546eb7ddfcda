// The scene policy document: its types, the reading and writing of its JSON
// form (document_schema.h describes that form), and the lookups that the
// exported operations make on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault_record/container_record.h"
#include "zorva_scene_document/error.h"

namespace zorva::scene {

enum class Interactive : uint8_t { Disabled = 0, Authorize = 1, Notice = 2 };

// The value's name as documents and the policy text write it ("authorize").
const char *interactiveName(Interactive v);

struct PolicyRule {
    std::optional<std::string> name;
    std::string operation;
    std::string user;
    std::string subject;
    std::string object;
    std::string object_type;
    std::vector<std::string> permission;
    std::string func;
    std::string eval_func;
    bool operator==(const PolicyRule &) const = default;
};

// A container's own switch and the states of its three controls: the
// record's switches, as plain values.
using Container = vrex::record::Switches;

// The variant names, in the order of their numeric index.
enum class VariableKind : uint8_t { Uid, Username, Kmod, Path, Package, Func, PathPackage, Container };

// The variant's name as documents write it ("path" for Path).
const char *variableKindName(VariableKind kind);

// A tagged union: the kind names the variant, the payload matches it (a uid
// list for Uid, a container for Container, a string list for the others).
class VariableTypes {
public:
    // An empty path list.
    VariableTypes() : kind_(VariableKind::Path), payload_(std::vector<std::string>{}) {}
    static VariableTypes uids(std::vector<uint32_t> values);
    static VariableTypes strings(VariableKind kind, std::vector<std::string> values);
    static VariableTypes container(Container value);

    VariableKind kind() const { return kind_; }
    const std::vector<uint32_t> *uidList() const { return std::get_if<std::vector<uint32_t>>(&payload_); }
    const std::vector<std::string> *stringList() const { return std::get_if<std::vector<std::string>>(&payload_); }
    std::vector<std::string> *stringList() { return std::get_if<std::vector<std::string>>(&payload_); }
    const Container *containerValue() const { return std::get_if<Container>(&payload_); }
    Container *containerValue() { return std::get_if<Container>(&payload_); }
    bool operator==(const VariableTypes &) const = default;

private:
    VariableTypes(VariableKind kind, std::variant<std::vector<uint32_t>, std::vector<std::string>, Container> p)
        : kind_(kind), payload_(std::move(p)) {}
    VariableKind kind_;
    std::variant<std::vector<uint32_t>, std::vector<std::string>, Container> payload_;
};

struct Variable {
    std::string name;
    VariableTypes value;
    bool operator==(const Variable &) const = default;
};

struct Module {
    std::string type;
    bool enabled = false;
    Interactive interactive = Interactive::Disabled;
    std::vector<Module> modules;
    std::vector<PolicyRule> rules;
    std::vector<Variable> variables;
    std::string addon;
    // Read from the document, never written back.
    bool enable_dyn_changed = false;
    bool section_changed = false;
    bool operator==(const Module &) const = default;
};

// The scene's own settings: the document root but its modules (the policy
// text's "scene" line holds them too).
struct PolicyHeader {
    std::string scene;
    bool enabled = false;
    std::string addon;
    int32_t priority = 0;
    bool audit = false;
    Interactive interactive = Interactive::Disabled;
    bool third_party = false;
    int32_t version = 0;
    bool operator==(const PolicyHeader &) const = default;
};

struct Policy : PolicyHeader {
    std::vector<Module> modules;
    bool operator==(const Policy &) const = default;
};

// Module trees deeper than this are refused on load, so that a hostile
// document cannot exhaust the stack of the recursive walks over the model.
inline constexpr int kMaxModuleDepth = 128;
// JSON nested deeper than this (objects and lists) is refused on load.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses document bytes into a policy (document_reader.cpp). Refused: what
// is not JSON, NUL bytes, nesting deeper than kMaxJsonDepth, and what does
// not match the types. Of duplicate keys the last one counts.
Result<Policy> parsePolicy(std::string_view bytes);
// Serialises a policy (document_writer.cpp): pretty-printed, two blanks per
// level, final newline. Text that is not valid UTF-8 is refused.
Result<std::string> dumpPolicy(const Policy &policy);

// The root module: the top-level module of type "root" (the shipped
// document's wrapper), else the first top-level module, so that a document
// whose top-level module is "container" itself works as well.
Result<Module *> findRootModule(Policy &policy);
// The first module of the given type in the tree below (and including) the
// root module, then in the trees of the other top-level modules.
Result<Module *> findModule(Policy &policy, std::string_view type);
// A variable by dotted name: module types from the root module (its own type
// may be named first or left out) down, then the variable's name
// ("container.filectl.filectl_list").
Result<Variable *> findVariable(Policy &policy, std::string_view dottedName);
// Roughly the bytes a list variable's items take when written: the strings'
// own bytes, and `perItem` for each item (quotes, separators, a uid's
// digits). For reserving a buffer, so that it is not copied as it grows.
size_t estimatedListBytes(const VariableTypes &value, size_t perItem);
// The module's first variable named `name`, or null.
Variable *firstVariableNamed(Module &module, std::string_view name);
// "container <id> not found", a not-found error.
Error containerNotFound(std::string_view id);
// The container state stored under `id` in the container module `module`:
// the first variable with that name; not found when absent or of another kind.
Result<Container> readContainerState(const Module &module, std::string_view id);

inline constexpr const char *kRootModuleType = "root";
inline constexpr const char *kContainerModuleType = "container";

}  // namespace zorva::scene
