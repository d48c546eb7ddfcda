// The store's operations: each one loads the whole file, changes the array
// and saves it whole, under the lock beside the store; and the one-write push
// of all records to the kernel status file.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vault_record/container_record.h"
#include "vault_store_core/store_core.h"
#include "vault_store_core/store_error.h"
#include "store_file.h"
#include "sysutil/text.h"
#include "sysutil/unique_fd.h"

namespace vault {

namespace {

using Records = vrex::sys::MallocPtr<_ContainerPolicy>;

// The store's records in an owned array: load_counted() where the caller
// deals with what could not be loaded (`issues`), load() (which warns of it)
// otherwise.
int loadOwned(const char *path, Records &records, int &count, LoadIssues *issues = nullptr) {
    _ContainerPolicy *raw = nullptr;
    int rc = issues != nullptr ? load_counted(path, &raw, &count, issues) : load(path, &raw, &count);
    records.reset(raw);
    return rc;
}

// The records held under the store lock for one load-change-save cycle.
struct LockedRecords {
    vrex::sys::FileLock lock;
    Records records;
    int count = 0;
    // Takes the lock, then loads the file: 0, or -1 after the failure is
    // reported. A file holding elements that could not be read is refused
    // here, before any change: saving the records read would drop the others.
    // So is one holding an id twice: the rewrite would keep one copy, and the
    // change asked for may not be the one that comes out in force.
    int load(const char *path, std::chrono::milliseconds wait) {
        LoadIssues issues;
        if (lockStore(lock, path, wait) != 0 || loadOwned(path, records, count, &issues) != 0)
            return -1;
        report_issues(path, issues, DuplicateUse::NotSaved);
        return issues.blockWrites() ? -1 : 0;
    }
};

int findIndex(const _ContainerPolicy *policies, int count, const char *id) {
    for (int i = 0; i < count; ++i)
        if (std::memcmp(policies[i].container_id, id, kContainerIdLength) == 0)
            return i;
    return -1;
}

// Where the first of the records that `bad` holds for stands, and how many
// there are.
struct Faults {
    int first = -1;
    int count = 0;
};

template <typename Bad>
Faults findFaults(const _ContainerPolicy *policies, int count, Bad bad) {
    Faults found;
    for (int i = 0; i < count; ++i) {
        if (!bad(policies[i]))
            continue;
        if (found.count++ == 0)
            found.first = i;
    }
    return found;
}

// Adds the record at the end of the array, one record larger.
int appendRecord(Records &records, int &count, const _ContainerPolicy &rec) {
    if (count == INT_MAX) {
        reportFailure("Too many policies in XML");
        return -1;
    }
    void *grown = std::realloc(records.get(), (static_cast<size_t>(count) + 1) * kRecordSize);
    if (grown == nullptr) {
        reportSystemError("realloc");
        return -1;
    }
    records.release();
    records.reset(static_cast<_ContainerPolicy *>(grown));
    std::memcpy(&records.get()[count], &rec, kRecordSize);
    ++count;
    return 0;
}

// Checks the store's directory, then takes the store's lock for a write of
// the whole file: 0, or -1 after the failure is reported.
int lockForWholeWrite(vrex::sys::FileLock &lock, const char *path, std::chrono::milliseconds wait) {
    return check_directory_exists(path) == 0 && lockStore(lock, path, wait) == 0 ? 0 : -1;
}

int saveUnlocked(const char *path, const _ContainerPolicy *policies, int count) {
    if (writeStoreFile(path, policies, count) != 0)
        return -1;
    std::fprintf(stdout, "Successfully saved %d policies to %s\n", count, path);
    return 0;
}

// What one change of one container's record did to the array.
enum class Edit { Failed, Unchanged, Changed };

// One container's change under the store's lock: loads the file, finds the
// record for `id` (its index, or -1) and notes it in `previous`, lets `edit`
// change the array, and saves a changed array, printing "<done> <id>" after
// the save's own line.
template <typename EditRecords>
int changeOne(const char *path, const char *id, std::chrono::milliseconds wait, PreviousRecord &previous,
              const char *done, EditRecords edit) {
    LockedRecords store;
    if (store.load(path, wait) != 0)
        return -1;
    const int at = findIndex(store.records.get(), store.count, id);
    previous.known = true;
    if (at >= 0)
        previous.record = store.records.get()[at];
    const Edit result = edit(store, at);
    if (result != Edit::Changed)
        return result == Edit::Failed ? -1 : 0;
    if (saveUnlocked(path, store.records.get(), store.count) != 0)
        return -1;
    std::fprintf(stdout, "%s %s\n", done, id);
    return 0;
}

// A writer for a caller that does not keep what the store held before.
template <typename Target>
int forgettingPrevious(int (*write)(const char *, Target, std::chrono::milliseconds, PreviousRecord &),
                       const char *path, Target target, std::chrono::milliseconds wait) {
    PreviousRecord previous;
    return write(path, target, wait, previous);
}

// 0 when every record to be saved has a valid id; else -1 after one line
// naming the first invalid one (escaped: it may hold any bytes) and counting
// them all. Leaving them out would lose those containers' switches while the
// save reported success.
int refuseInvalidIds(const char *path, const _ContainerPolicy *policies, int count) {
    const Faults invalid = findFaults(
        policies, count, [](const _ContainerPolicy &p) { return !vrex::record::isValidContainerId(p.container_id); });
    if (invalid.count == 0)
        return 0;
    const char *id = policies[invalid.first].container_id;
    const std::string shown = vrex::sys::escaped(std::string_view(id, ::strnlen(id, kContainerIdLength + 1)));
    reportFailure("Not saving %s: container ID \"%s\" at index %d is invalid (%d of the %d records %s an invalid ID)",
                  path, shown.c_str(), invalid.first, invalid.count, count, invalid.count == 1 ? "has" : "have");
    return -1;
}

// 0 when every switch of every record to be saved is a value of its set;
// else -1 after one line naming the first record and value at fault and
// counting the records. The file must stay one that load reads whole.
int refuseInvalidSwitches(const char *path, const _ContainerPolicy *policies, int count) {
    const Faults invalid = findFaults(
        policies, count, [](const _ContainerPolicy &p) { return vrex::record::firstInvalidSwitch(p).has_value(); });
    if (invalid.count == 0)
        return 0;
    const _ContainerPolicy &first = policies[invalid.first];
    const vrex::record::Switch field = *vrex::record::firstInvalidSwitch(first);
    reportFailure("Not saving %s: container %.64s at index %d has %s %u (%s; %d of the %d records %s)", path,
                  first.container_id, invalid.first, vrex::record::switchName(field).data(),
                  static_cast<unsigned>(vrex::record::switchValue(first, field)),
                  vrex::record::allowedSwitchValues(field).c_str(), invalid.count, count,
                  invalid.count == 1 ? "has an invalid switch value" : "have invalid switch values");
    return -1;
}

// 0 when no two records to be saved hold one id; else -1 after the refusal
// is reported (or the lack of memory to look).
int refuseDuplicates(const char *path, const _ContainerPolicy *policies, int count) {
    RecordIdIndex index;
    if (index.reserve(static_cast<size_t>(count)) != 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        int earlier = index.findOrAdd(policies, policies[i], i);
        if (earlier >= 0) {
            reportFailure("Not saving %s: container %.64s is at index %d and %d", path, policies[i].container_id,
                          earlier, i);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int save(const char *path, const _ContainerPolicy *policies, int count, std::chrono::milliseconds wait) {
    if (path == nullptr || count < 0 || (count > 0 && policies == nullptr)) {
        reportFailure("Invalid parameters");
        return -1;
    }
    if (refuseInvalidIds(path, policies, count) != 0 || refuseInvalidSwitches(path, policies, count) != 0 ||
        refuseDuplicates(path, policies, count) != 0)
        return -1;
    vrex::sys::FileLock lock;
    if (lockForWholeWrite(lock, path, wait) != 0)
        return -1;
    return saveUnlocked(path, policies, count);
}

int init(const char *path) { return check_directory_exists(path) == 0 ? 0 : -1; }

int add_policy(const char *path, const _ContainerPolicy *policy, std::chrono::milliseconds wait,
               PreviousRecord &previous) {
    if (policy == nullptr || !is_valid_container_id(policy->container_id)) {
        reportFailure("Invalid policy or container ID");
        return -1;
    }
    if (std::optional<vrex::record::Switch> bad = vrex::record::firstInvalidSwitch(*policy)) {
        reportFailure("Invalid switch value for container %s: %s %u (%s)", policy->container_id,
                      vrex::record::switchName(*bad).data(),
                      static_cast<unsigned>(vrex::record::switchValue(*policy, *bad)),
                      vrex::record::allowedSwitchValues(*bad).c_str());
        return -1;
    }
    if (check_directory_exists(path) != 0) {
        reportFailureWrapping("Failed to check directory exists");
        return -1;
    }
    return changeOne(path, policy->container_id, wait, previous, "Successfully added/updated policy for container",
                     [policy](LockedRecords &store, int at) {
                         if (at >= 0)
                             std::memcpy(&store.records.get()[at], policy, kRecordSize);
                         else if (appendRecord(store.records, store.count, *policy) != 0)
                             return Edit::Failed;
                         return Edit::Changed;
                     });
}

int remove_policy(const char *path, const char *container_id, std::chrono::milliseconds wait,
                  PreviousRecord &previous) {
    if (!is_valid_container_id(container_id)) {
        reportFailure("Invalid container ID");
        return -1;
    }
    return changeOne(path, container_id, wait, previous, "Successfully removed policy for container",
                     [](LockedRecords &store, int at) {
                         if (at < 0)
                             return Edit::Unchanged;
                         _ContainerPolicy *recs = store.records.get();
                         std::memmove(&recs[at], &recs[at + 1],
                                      static_cast<size_t>(store.count - at - 1) * kRecordSize);
                         --store.count;
                         return Edit::Changed;
                     });
}

int add_policy(const char *path, const _ContainerPolicy *policy, std::chrono::milliseconds wait) {
    return forgettingPrevious<const _ContainerPolicy *>(add_policy, path, policy, wait);
}

int remove_policy(const char *path, const char *container_id, std::chrono::milliseconds wait) {
    return forgettingPrevious<const char *>(remove_policy, path, container_id, wait);
}

int find_policy(const char *path, const char *container_id, _ContainerPolicy *out) {
    if (container_id == nullptr || out == nullptr || !is_valid_container_id(container_id)) {
        reportFailure("Invalid parameters");
        return -1;
    }
    Records records;
    int count = 0;
    if (loadOwned(path, records, count) != 0)
        return -1;
    const int at = findIndex(records.get(), count, container_id);
    if (at < 0)
        return -1;
    std::memcpy(out, &records.get()[at], kRecordSize);
    return 0;
}

int clear_all(const char *path, std::chrono::milliseconds wait) {
    vrex::sys::FileLock lock;
    if (lockForWholeWrite(lock, path, wait) != 0 || writeStoreFile(path, nullptr, 0) != 0)
        return -1;
    std::fprintf(stdout, "Successfully cleared all policies in %s\n", path);
    return 0;
}

int load_to_array(const char *path, ContainerPolicyArray *array) {
    if (array == nullptr)
        return -1;
    // The descriptor may be uninitialised: empty it without freeing.
    array->policies = nullptr;
    array->count = 0;
    array->reserved = 0;
    _ContainerPolicy *records = nullptr;
    int count = 0;
    if (load(path, &records, &count) != 0)
        return -1;
    array->policies = records;
    array->count = count;
    return 0;
}

void array_free(ContainerPolicyArray *array) {
    if (array == nullptr)
        return;
    std::free(array->policies);
    array->policies = nullptr;
    array->count = 0;
}

int sync_to_kernel(const char *path, const char *kernel_path) {
    Records records;
    int count = 0;
    LoadIssues issues;
    if (loadOwned(path, records, count, &issues) != 0) {
        reportFailureWrapping("Failed to load policies from XML");
        return -1;
    }
    // What was read is still pushed: at boot, protection for those containers
    // beats none. Of an id on several lines only the first copy was loaded:
    // the one that writes update and finds return. The failure is reported
    // all the same.
    report_issues(path, issues, DuplicateUse::Synced);
    const int result = issues.blockWrites() ? -1 : 0;
    if (count == 0) {
        if (result == 0)
            std::fputs("No policies to sync\n", stdout);
        return result;
    }
    // One write of every record: the kernel replaces its table with it.
    size_t want = static_cast<size_t>(count) * kRecordSize;
    vrex::record::KernelWrite sent = vrex::record::writeToKernel(kernel_path, records.get(), want);
    if (sent.failed == vrex::record::KernelStep::Open || sent.failed == vrex::record::KernelStep::Write) {
        reportSystemError(sent.failed == vrex::record::KernelStep::Open ? "open sysfs" : "write to sysfs", sent.err);
        return -1;
    }
    if (sent.accepted != want) {
        reportFailure("Short write to sysfs: %zu of %zu bytes accepted", sent.accepted, want);
        return -1;
    }
    std::fprintf(stdout, "Successfully synced %d policies to kernel\n", count);
    return result;
}

}  // namespace vault
