// The store's operations with the file paths as parameters. The exported
// vault_store_* functions bind the fixed paths; container-policy-tool and the
// tests call these directly.
#pragma once

#include <cstddef>

#include "container_record.h"
#include "store_format.h"
#include "sysutil/unique_fd.h"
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
// a file beside the store that is never removed.
inline constexpr const char *kLockSuffix = ".lock";

// Refuses (-1, one line) an array holding one id twice, as load would drop
// the later copy.
int save(const char *path, const _ContainerPolicy *policies, int count);

// What a load could not take as the file stands: "<policy" elements that did
// not become records (see StoreParser), and later copies of ids (dropped, see
// Duplicates). Either one makes a rewrite lose or resurrect something, so
// writes refuse such a file.
struct LoadIssues {
    size_t unread = 0;
    Duplicates duplicates;
    bool blockWrites() const { return unread > 0 || duplicates.laterCopies > 0; }
};

// Loads the store file. With announce false the success line is not printed
// (failures are still reported on standard error). What the file holds that
// did not become a record is described in *issues.
int load_counted(const char *path, _ContainerPolicy **policies, int *count, LoadIssues *issues, bool announce = true);
// load_counted, with a warning on standard error for each issue.
int load(const char *path, _ContainerPolicy **policies, int *count, bool announce = true);
// "Warning: <n> policy elements in <path> could not be read; the file must
// hold one policy per line" on standard error.
void warn_unread(const char *path, size_t unread);

// Why the duplicated ids are reported: a write refused, a sync that pushed
// only the first copies, a read that returned only them.
enum class DuplicateUse { NotSaved, Synced, Read };
// One line on standard error per listed id, naming it and its copies' line
// numbers, and one for the ids beyond those listed.
void report_duplicates(const char *path, const Duplicates &duplicates, DuplicateUse use);
bool exists(const char *path);

int init(const char *path);
// Add and remove refuse to save over a file holding elements that could not
// be read (they would be lost) or an id on two lines (the rewrite would keep
// only one copy, perhaps not the one in force): a line on standard error for
// each, -1, the file as it was.
int add_policy(const char *path, const _ContainerPolicy *policy);
int remove_policy(const char *path, const char *container_id);
int find_policy(const char *path, const char *container_id, _ContainerPolicy *out);
int clear_all(const char *path);
int load_to_array(const char *path, ContainerPolicyArray *array);
void array_free(ContainerPolicyArray *array);
// Pushes every record it could read, also when elements of the file could
// not be read; then the count is reported and the result is -1. Of an id on
// several lines only the first copy is pushed; the copies are reported and
// the result is -1 too.
int sync_to_kernel(const char *path, const char *kernel_path);

// Holds the kernel table's lock (vrex::record::kKernelTableLockPath in the
// installed system) for its lifetime; see container_record.h.
class KernelTableLock {
public:
    // 0 when locked; a failure is reported on standard error. A null path
    // takes no lock.
    int acquire(const char *lock_path);

private:
    vrex::sys::UniqueFd fd_;
};

}  // namespace vault
