// remove: a container's protection taken out of the kernel, the store and the
// scene document together.
#include <cstdio>
#include <set>

#include "commands/commands.h"
#include "vault_record/container_record.h"
#include "runtime_client/replies.h"
#include "adapters/scene_entry.h"
#include "sysutil/text.h"
#include "adapters/tool_journal.h"
#include "commands/write_command.h"

namespace policy_tool {

// A word of exactly 64 hex digits is taken as an id without asking the runtime; any other word
// must be resolved through the runtime's container list. Order is kept and duplicates pass
// through; the first failing word prints a reason and ends the whole lookup with nullopt.
std::optional<std::vector<std::string>> resolve_container_words(const std::vector<std::string> &words,
                                                                RuntimeNames &runtime) {
    std::vector<std::string> ids;
    for (const std::string &word : words) {
        if (word.size() == vrex::record::kContainerIdLength && vrex::record::allHexDigits(word)) {
            ids.push_back(word);
            continue;
        }
        // An empty word, or a runtime that is not configured, is never looked up and fails at
        // once.
        const auto *listed = runtime.configured() && !word.empty() ? runtime.containers() : nullptr;
        if (listed == nullptr) {
            std::fprintf(stderr,
                         "%s is not a container id (64 hexadecimal digits), and no container runtime "
                         "answered to name it\n",
                         vrex::sys::escapedPrefix(word, 128).c_str());
            return std::nullopt;
        }
        const vrex::runtime::Resolution resolved = vrex::runtime::resolveContainer(*listed, word, runtime.storedIds());
        if (!resolved.ok) {
            std::fprintf(stderr, "%s\n", resolved.error.c_str());
            return std::nullopt;
        }
        ids.push_back(resolved.id);
    }
    return ids;
}

namespace {

// Every container's kernel and store record back as it was, after step
// `failed` failed; each container's change settled as failed.
void undo_removal(const std::vector<std::string> &ids, const std::vector<StoredRecord> &previous,
                  const std::string &failed, const ToolPaths &paths, const KernelWriter &writer,
                  const StoreWriter &store) {
    // Each container gets its own outcome naming the same failed step, and what put_back reports
    // goes into `left` before it is journaled.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ChangeOutcome outcome{"remove", ids[i], previous[i], std::nullopt, false, failed, {}};
        outcome.left = put_back(paths, writer, store, ids[i], previous[i], true);
        change_settled(paths, outcome);
    }
}

// A failed remove's entries, when it failed before changing anything.
void record_unremoved(const std::vector<std::string> &ids, const ToolPaths &paths) {
    // Nothing was changed yet, so each entry carries no previous record and a -1.
    for (const std::string &id : ids)
        record_remove(paths.journal, id.c_str(), std::nullopt, Outcome::Failed, -1);
}

}  // namespace

int remove_containers(const std::vector<std::string> &ids, const ToolPaths &paths, const KernelWriter &writer,
                      const StoreWriter &store) {
    // A document is opened only when a path is set; failing to open it aborts before the lock is
    // taken.
    std::optional<SceneDocument> document;
    if (paths.document != nullptr) {
        document = SceneDocument::open(paths);
        if (!document) {
            record_unremoved(ids, paths);
            return -1;
        }
    }
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0) {
        record_unremoved(ids, paths);
        return -1;
    }
    if (vault::init(paths.store) != 0) {
        std::fputs("Failed to initialize XML library\n", stderr);
        record_unremoved(ids, paths);
        return -1;
    }
    // previous[i] always pairs with ids[i]; the undo and the store step index both vectors
    // together.
    StoreBefore before(paths, ids);
    std::vector<StoredRecord> previous;
    bool inDocument = false;
    for (const std::string &id : ids) {
        previous.push_back(before.previous(id));
        const bool entry = document && document->entry(id).has_value();
        // A variable with this id that is not a container entry stops the removal before any step
        // changes anything.
        if (document && document->holds_other(id)) {
            std::fprintf(stderr, "The scene document's variable %s is not a container's entry\n", id.c_str());
            return -1;
        }
        // An id known neither to the store nor to the document returns 1, with nothing changed.
        if (!previous.back() && !entry) {
            std::fprintf(stderr, "Container %s has no record in the store and no entry in the scene document\n",
                         id.c_str());
            return 1;
        }
        // True when any id has a document entry, so the document is edited and saved once for all
        // of them.
        inDocument = inDocument || entry;
    }
    // The kernel's table has no removal: a record with every switch 0 is
    // what a container without a record has in force.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const _ContainerPolicy off = zero_record(ids[i]);
        const ssize_t n = writer(paths.kernel, off);
        if (n != static_cast<ssize_t>(sizeof off)) {
            if (n >= 0)
                std::fprintf(stderr, "write: the kernel took %zd of %zu bytes\n", n, sizeof off);
            // Only the containers written so far, plus the one that failed, are restored: a
            // failure at i = 1 of 3 restores ids 0 and 1.
            undo_removal({ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i + 1)},
                         {previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(i + 1)},
                         "Failed to remove container " + ids[i] + " from the kernel", paths, writer, store);
            return -1;
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string reason;
        // Only ids that had a store record are removed from the store; a failure here undoes every
        // id, since all kernel records were zeroed by then.
        if (previous[i] &&
            store_call(reason, [&] { return store.remove(paths.store, ids[i].c_str(), paths.wait); }) != 0) {
            undo_removal(ids, previous,
                         "Failed to remove container " + ids[i] + " from XML" + (reason.empty() ? "" : ": " + reason),
                         paths, writer, store);
            return -1;
        }
    }
    // The document changes last, after the kernel and the store succeeded; a failed save undoes
    // both.
    if (inDocument) {
        for (const std::string &id : ids)
            document->remove(id);
        if (!document->save()) {
            undo_removal(ids, previous, "Failed to remove the containers from the scene document", paths, writer,
                         store);
            return -1;
        }
    }
    // Success is journaled per container only once all three steps are done.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        change_settled(paths, {"remove", ids[i], previous[i], std::nullopt, true, {}, {}});
        std::printf("Removed container %s\n", ids[i].c_str());
    }
    return 0;
}

int cmd_remove(int argc, char **argv, const ToolPaths &paths) {
    // The first two arguments are skipped; every further argument is a container id or name.
    std::vector<std::string> words(argv + 2, argv + argc);
    if (words.empty()) {
        std::fputs("Error: remove needs a container id or name\n", stderr);
        return 1;
    }
    RuntimeNames runtime = runtime_of(paths);
    std::optional<std::vector<std::string>> ids = resolve_container_words(words, runtime);
    if (!ids)
        return 1;
    // Each container once, in the order first named.
    std::vector<std::string> unique;
    // Duplicates are dropped after resolution, so a name and its id naming one container count
    // once: "a b a" becomes "a b".
    std::set<std::string> seen;
    for (const std::string &id : *ids)
        if (seen.insert(id).second)
            unique.push_back(id);
    return remove_containers(unique, paths, write_kernel_record);
}

}  // namespace policy_tool
