// The exported C interface: each function binds the fixed paths and calls
// the store core. No exception crosses the C boundary. Each call starts with
// the calling thread's reason cleared, and leaves it cleared when it succeeds.
// Each change is recorded in the system journal (store_journal.h), but for
// the unrecorded entry points of a caller that records its own.
#include <cerrno>
#include <cstdio>
#include <new>

#include "vault_store_core/store_core.h"
#include "vault_store_core/store_error.h"
#include "store_journal.h"
#include "vault_store.h"

namespace {

// Runs body with the thread's reason cleared before it, and cleared again after a 0 result, so a
// success never leaves an older reason behind; a nonzero result keeps whatever body reported.
// bad_alloc becomes the ENOMEM report for malloc, and any other exception becomes a generic
// failure. Both return -1, so no exception reaches a C caller.
template <typename F>
int guarded(F &&body) noexcept {
    vault::clearLastError();
    try {
        int rc = body();
        if (rc == 0)
            vault::clearLastError();
        return rc;
    } catch (const std::bad_alloc &) {
        vault::reportSystemError("malloc", ENOMEM);
    } catch (...) {
        vault::reportFailure("Unexpected internal error in the policy store");
    }
    return -1;
}

}  // namespace

extern "C" {

// The entry is recorded after guarded returns, with the count as handed in, even when the save was
// refused.
VAULT_STORE_API int vault_store_save(const _ContainerPolicy *policies, int count) {
    int rc = guarded([&] { return vault::save(vault::kDefaultStorePath, policies, count); });
    vault::recordWholeStoreChange(vault::WholeStoreChange::Save, count, rc);
    return rc;
}

VAULT_STORE_API int vault_store_load(_ContainerPolicy **policies, int *count) {
    return guarded([&] { return vault::load(vault::kDefaultStorePath, policies, count); });
}

// Clears the reason directly, without guarded, since nothing here can fail.
VAULT_STORE_API const char *vault_store_get_default_path(void) {
    vault::clearLastError();
    return vault::kDefaultStorePath;
}

VAULT_STORE_API bool vault_store_exists(void) {
    // exists() is turned into 1 or 0 inside guarded, so only 1 reads as true; a caught exception
    // gives -1, which reads as false.
    return guarded([] { return vault::exists(vault::kDefaultStorePath) ? 1 : 0; }) == 1;
}

VAULT_STORE_API int vault_store_init(void) {
    return guarded([] { return vault::init(vault::kDefaultStorePath); });
}

VAULT_STORE_API void vault_store_cleanup(void) { vault::clearLastError(); }

// Unrecorded: the caller journals this change itself, and the two-argument call keeps no
// PreviousRecord.
VAULT_STORE_API int vault_store_add_policy_unrecorded(const _ContainerPolicy *policy) {
    return guarded([&] { return vault::add_policy(vault::kDefaultStorePath, policy); });
}

VAULT_STORE_API int vault_store_remove_policy_unrecorded(const char *container_id) {
    return guarded([&] { return vault::remove_policy(vault::kDefaultStorePath, container_id); });
}

VAULT_STORE_API int vault_store_add_policy(const _ContainerPolicy *policy) {
    // The store fills previous while it holds its lock, and the journal entry reads it after
    // guarded returns, so the entry shows the record as it stood before this add. A null policy is
    // recorded with no id.
    vault::PreviousRecord previous;
    int rc = guarded([&] { return vault::add_policy(vault::kDefaultStorePath, policy, vault::kLockWait, previous); });
    vault::recordRecordChange(true, policy != nullptr ? policy->container_id : nullptr, previous, policy, rc);
    return rc;
}

VAULT_STORE_API int vault_store_remove_policy(const char *container_id) {
    vault::PreviousRecord previous;
    int rc = guarded(
        [&] { return vault::remove_policy(vault::kDefaultStorePath, container_id, vault::kLockWait, previous); });
    // A remove has no after record; rc 0 also covers an id that was not in the store, which leaves
    // the file unwritten.
    vault::recordRecordChange(false, container_id, previous, nullptr, rc);
    return rc;
}

VAULT_STORE_API int vault_store_find_policy(const char *container_id, _ContainerPolicy *out) {
    return guarded([&] { return vault::find_policy(vault::kDefaultStorePath, container_id, out); });
}

VAULT_STORE_API int vault_store_clear_all(void) {
    int rc = guarded([] { return vault::clear_all(vault::kDefaultStorePath); });
    vault::recordWholeStoreChange(vault::WholeStoreChange::Clear, std::nullopt, rc);
    return rc;
}

VAULT_STORE_API int vault_store_load_to_array(ContainerPolicyArray *array) {
    return guarded([&] { return vault::load_to_array(vault::kDefaultStorePath, array); });
}

VAULT_STORE_API void vault_store_array_free(ContainerPolicyArray *array) {
    // Wrapped only so the reason is cleared; array_free itself reports nothing.
    guarded([&] {
        vault::array_free(array);
        return 0;
    });
}

// Not wrapped in guarded: reading the reason must not clear it.
VAULT_STORE_API const char *vault_store_last_error(void) { return vault::lastError(); }

VAULT_STORE_API int vault_store_sync_to_kernel(void) {
    int rc = guarded([] {
        // Excludes the tool and the core library while the table is replaced.
        vrex::sys::FileLock lock;
        // The kernel table lock is taken before the store is loaded and held until the lambda
        // returns, covering the whole push.
        if (vault::lockKernelTable(lock, vrex::record::kKernelTableLockPath, vault::kLockWait) != 0)
            return -1;
        return vault::sync_to_kernel(vault::kDefaultStorePath, vrex::record::kKernelStatusPath);
    });
    // Recorded whatever the outcome, with no count.
    vault::recordWholeStoreChange(vault::WholeStoreChange::Sync, std::nullopt, rc);
    return rc;
}

}  // extern "C"
