// The container and module status operations, below the exported functions:
// they take their paths and the store loader from a context, so that tests run
// them on temporary files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridges/store_bridge.h"
#include "operations/change_record.h"
#include "zorva_scene_container.h"
#include "zorva_scene_document/error.h"
#include "zorva_scene_document/fixed_paths.h"
#include "zorva_scene_document/locks.h"

namespace zorva::scene {

struct StatusContext {
    std::string documentPath;
    // The document's lock, held by the set operations for the whole change
    // (zorva_scene_document/locks.h); empty: no lock.
    std::string documentLockPath;
    std::string policyPath;
    std::string kernelStatusPath;
    // The kernel table's lock, held by the set operations around the kernel
    // write and the store update (vrex::record::kKernelTableLockPath);
    // empty: no lock.
    std::string kernelTableLockPath;
    // How long a set operation waits for each lock (-18 past it).
    std::chrono::milliseconds lockWait = kLockWait;
    std::string moduleName;
    const StoreLoader *store = nullptr;
    // The path of the calling process's executable ("" when unknown).
    std::string (*callerExecutable)() = nullptr;
    // Where the set operations record each change (the system journal);
    // null: not recorded.
    vrex::journal::Sink *journal = nullptr;
};

// readlink("/proc/self/exe").
std::string currentExecutable();

// Binds what the status and rule contexts share to the installed system:
// the document, its lock and the policy text at their fixed paths, the
// running executable as the caller, and the system journal.
template <typename Context>
void bindInstalledDocument(Context &ctx) {
    ctx.documentPath = kDocumentPath;
    ctx.documentLockPath = kDocumentLockPath;
    ctx.policyPath = kPolicyTextPath;
    ctx.callerExecutable = &currentExecutable;
    ctx.journal = &vrex::journal::systemSink();
}

// The fixed paths of the installed system.
StatusContext defaultStatusContext();

// The algorithms, for an id that passed the entry checks.
Result<int32_t> getContainerStatus(const StatusContext &ctx, std::string_view id);
// The set operations fill *note, when given, with what the change got to.
Status setContainerStatus(const StatusContext &ctx, std::string_view id, int32_t status, ChangeNote *note = nullptr);
Result<int32_t> getContainerModuleStatus(const StatusContext &ctx, std::string_view id, uint32_t module);
Status setContainerModuleStatus(const StatusContext &ctx, std::string_view id, uint32_t module, uint32_t status,
                                ChangeNote *note = nullptr);

// The exported operations with their entry checks (caller, id, UTF-8, for
// the set operations the store's id rule, arguments, add-on kind, in this
// order). A failure prints its line and gives its code; an exception is left
// to the exported function's boundary (api/boundary.h). The set operations
// record the change, refused, failed or done, in ctx.journal.
int32_t runGetStatus(const StatusContext &ctx, const char *id, const zorva_scene_addon_info *addon);
int32_t runSetStatus(const StatusContext &ctx, const char *id, int32_t status, const zorva_scene_addon_info *addon);
int32_t runGetModuleStatus(const StatusContext &ctx, const char *id, uint32_t module,
                           const zorva_scene_addon_info *addon);
int32_t runSetModuleStatus(const StatusContext &ctx, const char *id, uint32_t module, uint32_t status,
                           const zorva_scene_addon_info *addon);

}  // namespace zorva::scene
