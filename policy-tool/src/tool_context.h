// What the command line, the commands and the adapters of
// container-policy-tool share: the paths the tool works on (parameters, so
// that tests can point the whole tool at files of their own; main binds the
// fixed system paths) and how a record reaches the kernel and the store.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "adapters/change_history.h"
#include "change_journal/change_journal.h"
#include "vault_store_core/store_core.h"
#include "vault_store.h"

namespace policy_tool {

// The name the tool's own messages begin with, whatever argv[0] says.
inline constexpr const char *kDefaultProgramName = "container-policy-tool";

struct ToolPaths {
    const char *store;   // the store file
    const char *kernel;  // the kernel status file
    // The kernel table's lock, held by write, clear and sync around the
    // kernel write and the store update (vrex::record::kKernelTableLockPath
    // in the installed tool). Null: no lock, for tests of one writer.
    const char *lock = nullptr;
    // The scene document (the framework's view), which write and remove
    // change with the kernel and the store, and its lock, taken before the
    // kernel table's (zorva::scene::kDocumentPath and kDocumentLockPath in
    // the installed tool). A null document: write and remove leave it alone
    // and status has no framework's view (tests of the store alone).
    const char *document = nullptr;
    const char *documentLock = nullptr;
    // The policy text deployed from the document, and the mark of a
    // deployment of it that has not completed; status reads both.
    const char *policyText = nullptr;
    const char *pendingMark = nullptr;
    // The kernel security file system's mount point and the framework
    // module's status file under it (vrex::record::kSecurityFsPath and
    // zorva::scene::kKernelPolicyStatusPath in the installed tool), from
    // which status says whether anything enforces. A null moduleStatus: the
    // module is not judged (tests of the store alone).
    const char *securityfs = nullptr;
    const char *moduleStatus = nullptr;
    // How long write, clear and sync wait for each lock they take before
    // they give up and change nothing (exit status 255); "--wait SECONDS"
    // before the command sets it.
    std::chrono::milliseconds wait = vault::kLockWait;
    // The container runtime's API socket, for names and id prefixes in
    // "write" and the names in "list": "--runtime-socket PATH" before the
    // command sets it; null: the runtime_socket of the converter's
    // configuration at runtimeConfig, if any.
    const char *runtimeSocket = nullptr;
    const char *runtimeConfig = "/etc/vrex/vrex-log-converter.conf";
    // Checks the socket's path before asking; off only for tests that serve
    // from a scratch directory.
    bool verifyRuntimeSocket = true;
    // Where write, clear and sync record each change (the system journal in
    // the installed tool); null: not recorded.
    vrex::journal::Sink *journal = nullptr;
    // Where status reads when each container's switches were set and by
    // whom (the system journal in the installed tool); null: not read.
    ChangeEntriesOpener changeEntries = nullptr;
    // The commands that change or read the kernel's table, the store and the
    // document refuse to run for a user other than root, before any lock
    // (the installed tool); off for tests that run as any user.
    bool requireRoot = false;
};

// Hands one record to the kernel: returns what the write returned (the
// number of bytes taken), or -1 after reporting the failure.
using KernelWriter = std::function<ssize_t(const char *kernel_path, const _ContainerPolicy &record)>;

// Opens the kernel status file write-only, writes the 69 bytes in one call and
// closes it; failures are reported under "open" and "write".
ssize_t write_kernel_record(const char *kernel_path, const _ContainerPolicy &record);

// How write adds a policy to the store and takes one out: the store's own
// operations; tests put failing ones in their place.
struct StoreWriter {
    int (*add)(const char *path, const _ContainerPolicy *policy, std::chrono::milliseconds wait) = vault::add_policy;
    int (*remove)(const char *path, const char *container_id, std::chrono::milliseconds wait) = vault::remove_policy;
};

}  // namespace policy_tool
