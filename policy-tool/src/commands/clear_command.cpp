#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/scene_entry.h"
#include "adapters/tool_journal.h"
#include "commands/commands.h"
#include "commands/kernel_file.h"
#include "commands/write_command.h"
#include "vault_record/container_record.h"
#include "vault_store_core/store_core.h"
#include "sysutil/io.h"
#include "sysutil/unique_fd.h"

namespace policy_tool {
namespace {

// The containers a clear takes out: each the store holds, with its record,
// and each with an entry in the document, with the entry it is left with
// (global switch 0, controls kept). Read quietly: a store that cannot be read
// names none (its clear then fails and says why).
std::vector<ClearedContainer> cleared_containers(const ToolPaths &paths, std::optional<SceneDocument> &document) {
    std::vector<ClearedContainer> cleared;
    std::map<std::string, std::size_t, std::less<>> at;
    const StoreRecords loaded = StoreRecords::load(paths.store);
    for (const _ContainerPolicy &record : loaded.records()) {
        const std::string id(id_of(record));
        if (at.emplace(id, cleared.size()).second)
            cleared.push_back({id, record, std::nullopt});
    }
    if (!document)
        return cleared;
    for (auto &[id, entry] : document->entries()) {
        auto found = at.find(id);
        if (found == at.end()) {
            found = at.emplace(id, cleared.size()).first;
            cleared.push_back({id, std::nullopt, std::nullopt});
        }
        cleared[found->second].after = vrex::journal::Switches{0, entry.exectl, entry.netctl, entry.filectl};
    }
    return cleared;
}

// The document's containers are switched off first, then the store is
// emptied, and the kernel's table only once both are: a store that kept its
// policies would put them all back at the next boot's sync, and a document
// that kept them on would be shown by status as protection the kernel no
// longer has. A later step that fails puts the document back. The kernel's
// file is opened before anything is touched, so that a table that cannot be
// opened leaves all three as they were.
}  // namespace

int cmd_clear(const ToolPaths &paths) {
    // The document's lock is the first of all (sysutil/lock_file.h).
    std::optional<SceneDocument> document;
    // A host without the framework's document has nothing there to keep in
    // step: clear empties the store and the kernel's table as it always has.
    struct stat st {};
    const bool noDocument = paths.document == nullptr || (::lstat(paths.document, &st) != 0 && errno == ENOENT);
    if (!noDocument) {
        document = SceneDocument::open(paths);
        if (!document) {
            record_clear(paths.journal, {}, Outcome::Failed, -1);
            return -1;
        }
    }
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0) {
        record_clear(paths.journal, cleared_containers(paths, document), Outcome::Failed, -1);
        return -1;
    }
    const std::vector<ClearedContainer> cleared = cleared_containers(paths, document);
    vrex::sys::UniqueFd kernel = vrex::record::openKernel(paths.kernel);
    if (!kernel) {
        vrex::sys::printError("open", errno);
        explain_missing_kernel(paths.kernel);
        record_clear(paths.journal, cleared, Outcome::Failed, -1);
        return -1;
    }
    // The document's containers keep their controls and rules; only the
    // global switch goes to 0, as the kernel will hold nothing for them.
    bool switchedOff = false;
    if (document) {
        for (auto [id, entry] : document->entries()) {
            if (entry.status == vrex::record::kGlobalOff)
                continue;
            entry.status = vrex::record::kGlobalOff;
            document->set(id, entry);
            switchedOff = true;
        }
        if (switchedOff && !document->save()) {
            record_clear(paths.journal, cleared, Outcome::Failed, -1);
            return -1;
        }
    }
    // Puts the document back after a later step failed: Undone when it is
    // back (or was never changed), Incomplete when it could not be.
    const auto document_back = [&] { return !switchedOff || document->restore(); };
    // Without the store's directory there is no store to clear (the store has said so).
    if (vault::init(paths.store) == 0 && vault::clear_all(paths.store, paths.wait) != 0) {
        const bool back = document_back();
        std::fputs("Failed to clear XML policies; the kernel's policies were not cleared\n", stderr);
        record_clear(paths.journal, cleared,
                     !switchedOff ? Outcome::Failed
                     : back       ? Outcome::Undone
                                  : Outcome::Incomplete,
                     -1);
        return -1;
    }
    // A write of zero bytes empties the kernel's table.
    if (vrex::record::printKernelFailure(vrex::record::writeToKernel(std::move(kernel), "", 0), "open", "write")) {
        // The kernel still enforces its table: the document says so again.
        document_back();
        std::fputs("Failed to clear the kernel's policies; the XML policies were cleared\n", stderr);
        record_clear(paths.journal, cleared, Outcome::Incomplete, -1);
        return -1;
    }
    std::puts("All policies cleared from kernel");
    record_clear(paths.journal, cleared, Outcome::Done, 0);
    return 0;
}

}  // namespace policy_tool
