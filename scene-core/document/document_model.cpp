/*
 * Names the enum values, builds the variable value union, and finds things in a Policy's module
 * tree. The lookups all start from findRootModule. findModule searches depth-first, findVariable
 * walks a dotted path, and readContainerState reads the first variable with a given name.
 */
#include "zorva_scene_document/document_model.h"

#include <iterator>
#include <stdexcept>

#include "sysutil/text.h"

namespace zorva::scene {

namespace {

// Indexed by the VariableKind value, so this order must match the enumerators' order.
constexpr const char *kVariantNames[] = {"uid",     "username", "kmod",         "path",
                                         "package", "func",     "path_package", "container"};

}  // namespace

const char *variableKindName(VariableKind kind) {
    auto index = static_cast<size_t>(kind);
    // A value beyond the eight names gives an empty string, not an out-of-bounds read.
    return index < std::size(kVariantNames) ? kVariantNames[index] : "";
}

VariableTypes VariableTypes::uids(std::vector<uint32_t> values) { return {VariableKind::Uid, std::move(values)}; }

VariableTypes VariableTypes::strings(VariableKind kind, std::vector<std::string> values) {
    // Uid and Container have their own constructors, so a string list under either tag is refused
    // with std::invalid_argument.
    if (kind == VariableKind::Uid || kind == VariableKind::Container)
        throw std::invalid_argument("not a string-list variant");
    return {kind, std::move(values)};
}

VariableTypes VariableTypes::container(Container value) { return {VariableKind::Container, value}; }

const char *interactiveName(Interactive v) {
    switch (v) {
    case Interactive::Authorize:
        return "authorize";
    case Interactive::Notice:
        return "notice";
    case Interactive::Disabled:
        break;
    }
    // Disabled, and any value outside the three enumerators, give "disabled".
    return "disabled";
}

// Each string counts its length plus perItem, and each uid counts perItem alone; any other value
// counts 0. For example, {"ab","cde"} with perItem 3 gives 2+3+3+3 = 11.
size_t estimatedListBytes(const VariableTypes &value, size_t perItem) {
    size_t size = 0;
    if (const auto *strings = value.stringList())
        for (const auto &s : *strings)
            size += s.size() + perItem;
    if (const auto *uids = value.uidList())
        size += uids->size() * perItem;
    return size;
}

// The first top-level module of the root type wins wherever it stands; a policy with no modules
// gives ModuleNotFound.
Result<Module *> findRootModule(Policy &policy) {
    for (auto &m : policy.modules)
        if (m.type == kRootModuleType)
            return &m;
    // A document without the "root" wrapper: its first module is the root.
    if (!policy.modules.empty())
        return &policy.modules.front();
    return Error(ErrorKind::ModuleNotFound, "root module not found");
}

namespace {
// Checks the node before its children, depth-first, and returns the first match.
Module *searchTree(Module &m, std::string_view type) {
    if (m.type == type)
        return &m;
    for (auto &child : m.modules)
        if (Module *found = searchTree(child, type))
            return found;
    return nullptr;
}
}  // namespace

// Searches the root's tree first, then every other top-level module in order; the root is skipped
// in the second pass because it was already searched.
Result<Module *> findModule(Policy &policy, std::string_view type) {
    auto root = findRootModule(policy);
    if (!root)
        return std::move(root.error());
    if (Module *found = searchTree(*root.value(), type))
        return found;
    for (auto &top : policy.modules)
        if (&top != root.value())
            if (Module *found = searchTree(top, type))
                return found;
    if (type == kContainerModuleType)
        return Error(ErrorKind::ModuleNotFound, "Container module not found in policy");
    return Error(ErrorKind::ModuleNotFound, "module " + std::string(type) + " not found in policy");
}

// With the root's type "a", the name "a.b.x" strips "a", steps into the first child of type "b",
// and looks there for variable "x". The name "b.x" takes the same path. A plain "x" has no module
// step and is refused, even when the root holds an "x".
Result<Variable *> findVariable(Policy &policy, std::string_view dottedName) {
    auto root = findRootModule(policy);
    if (!root)
        return std::move(root.error());
    Module *module = root.value();
    std::string_view rest = dottedName;
    bool stepped = false;  // a bare name names no module
    // The name may start at the root module's own type; otherwise it starts
    // at the root's children (the shipped "root" wrapper is not named).
    if (auto dot = rest.find('.'); dot != std::string_view::npos && rest.substr(0, dot) == module->type) {
        rest.remove_prefix(dot + 1);
        stepped = true;
    }
    for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
        std::string_view step = rest.substr(0, dot);
        rest.remove_prefix(dot + 1);
        Module *next = nullptr;
        for (auto &child : module->modules) {
            if (child.type == step) {
                next = &child;
                break;
            }
        }
        if (next == nullptr)
            return Error(ErrorKind::VariableNotFound, "variable name not found");
        module = next;
        stepped = true;
    }
    // Refuses a name with no module part, including one whose only part is the root's type.
    if (!stepped)
        return Error(ErrorKind::VariableNotFound, "variable name not found");
    for (auto &var : module->variables)
        if (var.name == rest)
            return &var;
    return Error(ErrorKind::VariableNotFound, "variable name not found");
}

Variable *firstVariableNamed(Module &module, std::string_view name) {
    for (auto &var : module.variables)
        if (var.name == name)
            return &var;
    return nullptr;
}

Error containerNotFound(std::string_view id) {
    // A get takes any UTF-8 id: quoted escaped, so that it cannot forge a line.
    return Error(ErrorKind::NotFound, "container " + vrex::sys::escaped(id) + " not found");
}

// If the first variable named id is not a container, the result is not found, even when a later
// variable of that name is one.
Result<Container> readContainerState(const Module &module, std::string_view id) {
    // The first entry of that name decides.
    for (const auto &var : module.variables) {
        if (var.name != id)
            continue;
        if (const Container *c = var.value.containerValue())
            return *c;
        break;
    }
    return containerNotFound(id);
}

}  // namespace zorva::scene
