/*
 * Edits the container module of the scene document under the document's lock. open takes the lock,
 * reads and parses the document, and keeps the raw bytes. The accessors find the module anew on
 * each call and change its variables in memory only. save writes the policy by atomic replacement;
 * after that, restore can write the kept bytes back.
 */
#include "adapters/scene_entry.h"

#include <cstdio>
#include <set>
#include <utility>

#include "zorva_scene_document/document_file.h"
#include "tool_context.h"

namespace policy_tool {

namespace {

void print_failure(const char *what, const zorva::scene::Error &error) {
    std::fprintf(stderr, "%s: %s\n", what, error.chain().c_str());
}

}  // namespace

// The lock is taken before the read, so the bytes kept in before_ are those the document held
// under the lock. A null documentLock is passed as "". before_ and policy_ are set only after the
// parse succeeds.
std::optional<SceneDocument> SceneDocument::open(const ToolPaths &paths) {
    using namespace zorva::scene;
    SceneDocument doc;
    doc.path_ = paths.document;
    // The document's lock is the first of all (sysutil/lock_file.h).
    if (auto locked = lockDocument(doc.lock_, paths.documentLock ? paths.documentLock : "", doc.path_, paths.wait);
        !locked) {
        print_failure("Failed to lock the scene document", locked.error());
        return std::nullopt;
    }
    auto bytes = readDocumentBytes(doc.path_);
    if (!bytes) {
        print_failure("Failed to read the scene document", bytes.error());
        return std::nullopt;
    }
    auto policy = parsePolicy(bytes.value());
    if (!policy) {
        print_failure(("Failed to read the scene document " + doc.path_).c_str(), policy.error());
        return std::nullopt;
    }
    doc.before_ = std::move(bytes.value());
    doc.policy_ = std::move(policy.value());
    if (doc.containers() == nullptr) {
        std::fprintf(stderr, "The scene document %s has no container module\n", doc.path_.c_str());
        return std::nullopt;
    }
    return doc;
}

// Searched on each call, never cached. The methods below dereference it, relying on open having
// refused a document without the module.
zorva::scene::Module *SceneDocument::containers() {
    auto module = zorva::scene::findModule(policy_, zorva::scene::kContainerModuleType);
    return module ? module.value() : nullptr;
}

std::optional<zorva::scene::Container> SceneDocument::entry(std::string_view id) {
    auto state = zorva::scene::readContainerState(*containers(), id);
    if (!state)
        return std::nullopt;
    return state.value();
}

// Only the first variable of the name is looked at: true when it exists and holds something other
// than a container.
bool SceneDocument::holds_other(std::string_view id) {
    zorva::scene::Variable *var = zorva::scene::firstVariableNamed(*containers(), id);
    return var != nullptr && var->value.containerValue() == nullptr;
}

// Replaces the value of the first variable of the name whatever its kind, else appends a new
// variable at the end.
void SceneDocument::set(std::string_view id, const zorva::scene::Container &state) {
    zorva::scene::Module &module = *containers();
    // The first entry of the name is the one the framework reads.
    if (zorva::scene::Variable *var = zorva::scene::firstVariableNamed(module, id)) {
        var->value = zorva::scene::VariableTypes::container(state);
        return;
    }
    module.variables.push_back({std::string(id), zorva::scene::VariableTypes::container(state)});
}

// Keeps the first container-valued variable of each name. seen holds views into the module's own
// names, which stay valid during the loop.
std::vector<std::pair<std::string, zorva::scene::Container>> SceneDocument::entries() {
    std::vector<std::pair<std::string, zorva::scene::Container>> found;
    std::set<std::string_view> seen;
    for (const zorva::scene::Variable &var : containers()->variables) {
        const zorva::scene::Container *c = var.value.containerValue();
        if (c != nullptr && seen.insert(var.name).second)
            found.emplace_back(var.name, *c);
    }
    return found;
}

// Removes every container-valued variable of the name and leaves variables of other kinds in
// place.
void SceneDocument::remove(std::string_view id) {
    auto &vars = containers()->variables;
    std::erase_if(vars, [id](const zorva::scene::Variable &var) {
        return var.name == id && var.value.containerValue() != nullptr;
    });
}

// saved_ turns true only after a successful save, so restore does nothing before one.
bool SceneDocument::save() {
    auto saved = zorva::scene::savePolicy(path_, policy_);
    if (!saved) {
        print_failure("Failed to save the scene document", saved.error());
        return false;
    }
    saved_ = true;
    return true;
}

// Clears saved_ after writing before_ back, so a second restore does nothing.
bool SceneDocument::restore() {
    if (!saved_)
        return true;
    auto restored = zorva::scene::replaceFileAtomically(path_, before_);
    if (!restored) {
        print_failure("Failed to put the scene document back", restored.error());
        return false;
    }
    saved_ = false;
    return true;
}

}  // namespace policy_tool
