// The store's operations with the file paths as parameters. The exported
// vault_store_* functions bind the fixed paths; container-policy-tool and the
// tests call these directly.
#pragma once

#include <chrono>
#include <cstddef>

#include "container_record.h"
#include "store_format.h"
#include "sysutil/lock_file.h"
#include "vault_store.h"

namespace vault {

inline constexpr const char *kDefaultStorePath = "/etc/vrex/container/container.xml";
inline constexpr const char *kStoreDirectory = "/etc/vrex/container";
inline constexpr const char *kKernelStatusPath = "/sys/kernel/security/vrex/policy_docker/dockerstatus";

// Exactly 64 hexadecimal characters, then a NUL.
inline bool is_valid_container_id(const char *id) { return vrex::record::isValidContainerId(id); }
// 0 when the directory part of path exists and is a directory.
int check_directory_exists(const char *path);

// Save, clear, add and remove hold an exclusive flock on path + this suffix,
// a file beside the store that is never removed (vrex::sys::FileLock: 0600,
// in a directory closed to writes by others).
inline constexpr const char *kLockSuffix = ".lock";

// How long the store's writers and the holders of the kernel table's lock
// wait for a lock before they give up and change nothing. The longest
// legitimate hold is the tool's write of many policies, which saves the store
// once per policy under the table's lock (about 15 ms per save of a
// 10,000-record store): 30 s covers some two thousand such saves.
inline constexpr std::chrono::milliseconds kLockWait{30'000};

// Takes the lock at `path` within `wait` for `what` ("the kernel policy
// table"): 0, or -1 after one line on standard error naming the lock (and its
// holder, when known). A lock file narrowed from a wider mode is reported as
// a warning. A null path takes no lock.
int lockOrReport(vrex::sys::FileLock &lock, const char *path, const char *what, std::chrono::milliseconds wait,
                 bool makeDirectory = true);
// The kernel table's lock (vrex::record::kKernelTableLockPath in the
// installed system; see container_record.h).
inline int lockKernelTable(vrex::sys::FileLock &lock, const char *path, std::chrono::milliseconds wait) {
    return lockOrReport(lock, path, "the kernel policy table", wait);
}

int save(const char *path, const _ContainerPolicy *policies, int count, std::chrono::milliseconds wait = kLockWait);
// Loads the store file. With announce false the success line is not printed
// (failures are still reported on standard error). "<policy" elements of the
// file that did not become records (see StoreParser) are counted in *unread.
int load_counted(const char *path, _ContainerPolicy **policies, int *count, size_t *unread, bool announce = true);
// load_counted, with a warning on standard error when elements were unread.
int load(const char *path, _ContainerPolicy **policies, int *count, bool announce = true);
// "Warning: <n> policy elements in <path> could not be read; the file must
// hold one policy per line" on standard error.
void warn_unread(const char *path, size_t unread);
bool exists(const char *path);

int init(const char *path);
// Add and remove refuse to save over a file holding elements that could not
// be read (they would be lost): one line on standard error, -1, the file as
// it was.
// The writers wait at most `wait` for the store's lock.
int add_policy(const char *path, const _ContainerPolicy *policy, std::chrono::milliseconds wait = kLockWait);
int remove_policy(const char *path, const char *container_id, std::chrono::milliseconds wait = kLockWait);
int find_policy(const char *path, const char *container_id, _ContainerPolicy *out);
int clear_all(const char *path, std::chrono::milliseconds wait = kLockWait);
int load_to_array(const char *path, ContainerPolicyArray *array);
void array_free(ContainerPolicyArray *array);
// Pushes every record it could read, also when elements of the file could
// not be read; then the count is reported and the result is -1.
int sync_to_kernel(const char *path, const char *kernel_path);

}  // namespace vault
