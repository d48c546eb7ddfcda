// The store's operations with the file paths as parameters. The exported
// vault_store_* functions bind the fixed paths; container-policy-tool and the
// tests call these directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "vault_record/container_record.h"
#include "vault_store_core/store_format.h"
#include "sysutil/lock_file.h"
#include "sysutil/unique_fd.h"
#include "vault_store.h"

namespace vault {

inline constexpr const char *kDefaultStorePath = "/etc/vrex/container/container.xml";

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
// holder, when known). A lock file replaced for being open to others is
// reported as a warning. A null path takes no lock.
int lockOrReport(vrex::sys::FileLock &lock, const char *path, const char *what, std::chrono::milliseconds wait,
                 bool makeDirectory = true);
// The kernel table's lock (vrex::record::kKernelTableLockPath in the
// installed system; see vault_record/container_record.h).
inline int lockKernelTable(vrex::sys::FileLock &lock, const char *path, std::chrono::milliseconds wait) {
    return lockOrReport(lock, path, "the kernel policy table", wait);
}

// Refuses (-1, one line, the file as it was) an array holding an invalid id,
// and one holding an id twice, as load would drop the later copy.
int save(const char *path, const _ContainerPolicy *policies, int count, std::chrono::milliseconds wait = kLockWait);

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
// The store file opened for a load that comes later: a save replaces the
// file by another, so the one held open keeps what the store held when it
// was opened.
struct OpenStore {
    vrex::sys::UniqueFd fd;  // invalid when there is no file
    size_t size = 0;
    std::string path;  // for messages
};
// Opens the store file as load_counted does: 1 open, 0 no file (an empty
// store), -1 after the failure is reported.
int open_store(const char *path, OpenStore &store);
// load_counted of a store opened by open_store (without the success line);
// the file is read once and closed.
int load_counted_from(OpenStore &store, _ContainerPolicy **policies, int *count, LoadIssues *issues);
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
// What a load could not take, reported for `use`: a line for the unread
// elements (a refusal, or a warning for a read), then report_duplicates.
void report_issues(const char *path, const LoadIssues &issues, DuplicateUse use);
bool exists(const char *path);

int init(const char *path);
// Add and remove refuse to save over a file holding elements that could not
// be read (they would be lost) or an id on two lines (the rewrite would keep
// only one copy, perhaps not the one in force): a line on standard error for
// each, -1, the file as it was.
// The writers wait at most `wait` for the store's lock.
int add_policy(const char *path, const _ContainerPolicy *policy, std::chrono::milliseconds wait = kLockWait);
int remove_policy(const char *path, const char *container_id, std::chrono::milliseconds wait = kLockWait);
// What the store held for the id when add or remove loaded it under the
// lock, for the record of the change; `known` is false when it was not read.
struct PreviousRecord {
    bool known = false;
    std::optional<_ContainerPolicy> record;
};
int add_policy(const char *path, const _ContainerPolicy *policy, std::chrono::milliseconds wait,
               PreviousRecord &previous);
int remove_policy(const char *path, const char *container_id, std::chrono::milliseconds wait,
                  PreviousRecord &previous);
int find_policy(const char *path, const char *container_id, _ContainerPolicy *out);
int clear_all(const char *path, std::chrono::milliseconds wait = kLockWait);
int load_to_array(const char *path, ContainerPolicyArray *array);
void array_free(ContainerPolicyArray *array);
// Pushes every record it could read, also when elements of the file could
// not be read; then the count is reported and the result is -1. Of an id on
// several lines only the first copy is pushed; the copies are reported and
// the result is -1 too.
int sync_to_kernel(const char *path, const char *kernel_path);

}  // namespace vault
