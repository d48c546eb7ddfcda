// The containers' entries in the scene document as write and remove change
// them: the same reader, writer and lock as the core library's, so that the
// framework's view and the store's are changed together.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorva_scene_document/document_model.h"
#include "sysutil/lock_file.h"

namespace policy_tool {

struct ToolPaths;

class SceneDocument {
public:
    // Takes the document's lock and reads the document. A document that cannot
    // be read, or that holds no container module, is nullopt after one line on
    // standard error saying why; nothing has changed then.
    static std::optional<SceneDocument> open(const ToolPaths &paths);

    // The container's entry as read (nullopt when it has none).
    std::optional<zorva::scene::Container> entry(std::string_view id);
    // True when a variable of another kind than a container's has the id's
    // name: it is not the container's entry, and is refused rather than
    // replaced.
    bool holds_other(std::string_view id);
    // Sets the container's entry (adding one when it has none), in memory.
    void set(std::string_view id, const zorva::scene::Container &state);
    // Every container's entry the framework reads (the first of each name).
    std::vector<std::pair<std::string, zorva::scene::Container>> entries();
    // Removes the container's entries, in memory.
    void remove(std::string_view id);
    // Saves the changes (atomic replacement); false after a line on
    // standard error.
    bool save();
    // Puts back the bytes read, after a later step failed; false after a line
    // on standard error.
    bool restore();

private:
    SceneDocument() = default;
    zorva::scene::Module *containers();

    std::string path_;
    std::string before_;
    zorva::scene::Policy policy_;
    vrex::sys::FileLock lock_;
    bool saved_ = false;
};

}  // namespace policy_tool
