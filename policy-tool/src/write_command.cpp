// The write command's changes once its policies have parsed: each policy to
// the kernel, then to the store, and what a refused step puts back.
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "container_record.h"
#include "policy_tool.h"
#include "store_core.h"
#include "sysutil/io.h"

namespace policy_tool {
namespace {

// For each policy in order: its line, one write to the kernel, the success
// line. Stops at the first failed or short write. Returns how many the kernel
// took whole.
std::size_t send_policies(const std::vector<_ContainerPolicy> &policies, const ToolPaths &paths,
                          const KernelWriter &writer) {
    std::size_t written = 0;
    for (const _ContainerPolicy &record : policies) {
        std::printf("Policy: ID=%s, Global=%d, Exec=%d, Net=%d, File=%d\n", record.container_id, record.global_switch,
                    record.exec_control, record.network_control, record.file_protection);
        std::fflush(stdout);  // keep the lines in order with any error that follows
        ssize_t n = writer(paths.kernel, record);
        if (n < 0)
            break;
        if (static_cast<std::size_t>(n) != sizeof record) {
            // The kernel took part of the record: it does not hold this policy.
            std::fprintf(stderr, "write: the kernel took %zd of %zu bytes\n", n, sizeof record);
            break;
        }
        std::puts("Successfully wrote policy to kernel");
        ++written;
    }
    return written;
}

// A container's record in the store as it stands, read quietly; nullopt when
// the store holds none for it, or cannot be read.
using StoredRecord = std::optional<_ContainerPolicy>;
using StoredRecords = std::map<std::string, StoredRecord, std::less<>>;

std::string_view id_of(const _ContainerPolicy &policy) {
    return std::string_view(policy.container_id, strnlen(policy.container_id, vrex::record::kContainerIdLength));
}

// The store's records for the policies' containers as it stands. A store
// that cannot be read holds none.
StoredRecords stored_records(const ToolPaths &paths, const std::vector<_ContainerPolicy> &policies) {
    StoredRecords stored;
    for (const _ContainerPolicy &policy : policies)
        stored.emplace(std::string(id_of(policy)), std::nullopt);
    _ContainerPolicy *raw = nullptr;
    int count = 0;
    vault::LoadIssues issues;
    int rc = vault::load_counted(paths.store, &raw, &count, &issues, /*announce=*/false);
    vrex::sys::MallocPtr<_ContainerPolicy> records(raw);
    for (int i = 0; rc == 0 && i < count; ++i) {
        auto found = stored.find(id_of(records.get()[i]));
        if (found != stored.end())
            found->second = records.get()[i];
    }
    return stored;
}

// The store's records for the policies' containers before anything is
// written: what a failed policy's container gets back in the kernel and the
// store. The file is opened before the first kernel write and read only
// when a record is asked for, which a write that succeeds never does: a save
// puts a new file in its place, and the one held open keeps what the store
// held. A store that cannot be opened or read holds none.
class StoreBefore {
public:
    StoreBefore(const ToolPaths &paths, const std::vector<_ContainerPolicy> &policies) {
        for (const _ContainerPolicy &policy : policies)
            records_.emplace(std::string(id_of(policy)), Entry{});
        // A failure to open is reported now, as the load's it stands for.
        opened_ = vault::open_store(paths.store, store_) > 0;
    }

    // The policy is in the store now: what a later policy for the same
    // container finds.
    void added(const _ContainerPolicy &policy) { records_.find(id_of(policy))->second = Entry{true, policy}; }

    // The record the policy's container gets back.
    StoredRecord previous(const _ContainerPolicy &policy) {
        Entry &entry = records_.find(id_of(policy))->second;
        if (!entry.known)
            read();
        return entry.record;
    }

private:
    struct Entry {
        bool known = false;  // read from the store, or added by this write
        StoredRecord record;
    };

    // Every container this write has not added yet gets what the file held.
    void read() {
        _ContainerPolicy *raw = nullptr;
        int count = 0;
        vault::LoadIssues issues;
        int rc = opened_ ? vault::load_counted_from(store_, &raw, &count, &issues) : -1;
        vrex::sys::MallocPtr<_ContainerPolicy> records(raw);
        for (int i = 0; rc == 0 && i < count; ++i) {
            auto found = records_.find(id_of(records.get()[i]));
            if (found != records_.end() && !found->second.known)
                found->second.record = records.get()[i];
        }
        for (auto &entry : records_)
            entry.second.known = true;
    }

    std::map<std::string, Entry, std::less<>> records_;
    vault::OpenStore store_;
    bool opened_ = false;
};

bool same_record(const StoredRecord &a, const StoredRecord &b) {
    return a ? b && std::memcmp(&*a, &*b, sizeof *a) == 0 : !b;
}

// Puts the store back as it was for the policy's container after a failed
// add: a store that still holds `previous` is left alone (a refused add wrote
// nothing); otherwise `previous` is added again, or the id removed when the
// store held none. True when the store holds `previous`.
bool put_store_back(const ToolPaths &paths, const StoreWriter &store, const _ContainerPolicy &policy,
                    const StoredRecord &previous) {
    StoredRecords now = stored_records(paths, {policy});
    if (same_record(now.begin()->second, previous))
        return true;
    if (previous)
        return store.add(paths.store, &*previous, paths.wait) == 0;
    return store.remove(paths.store, std::string(id_of(policy)).c_str(), paths.wait) == 0;
}

// The store mirrors the kernel: each policy the kernel took is added or
// updated, the other containers' records kept. A policy the store refuses
// (a store that cannot be initialised refuses them all) would be lost at the
// next boot's sync while the kernel holds it now: its container gets back in
// the kernel and the store what the store held for it before this write (in
// the kernel, one with every switch 0 when it held none). Returns how many
// were refused.
std::size_t persist_policies(const _ContainerPolicy *policies, std::size_t count, StoreBefore &before,
                             const ToolPaths &paths, const KernelWriter &writer, const StoreWriter &store) {
    if (count == 0)
        return 0;
    const bool ready = vault::init(paths.store) == 0;
    if (!ready)
        std::fputs("Failed to initialize XML library\n", stderr);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const _ContainerPolicy &policy = policies[i];
        if (ready && store.add(paths.store, &policy, paths.wait) == 0) {
            before.added(policy);
            continue;
        }
        ++refused;
        const StoredRecord previous = before.previous(policy);
        const _ContainerPolicy inForce =
            previous ? *previous
                     : vrex::record::makeRecord(id_of(policy), vrex::record::kGlobalOff, vrex::record::kControlDisabled,
                                                vrex::record::kControlDisabled, vrex::record::kControlDisabled);
        const bool kernelBack = writer(paths.kernel, inForce) == static_cast<ssize_t>(sizeof inForce);
        const bool storeBack = !ready || put_store_back(paths, store, policy, previous);
        if (kernelBack && storeBack) {
            std::fprintf(stderr, "Failed to persist policy %.64s to XML; its previous record is back in the kernel\n",
                         policy.container_id);
            continue;
        }
        std::fprintf(stderr,
                     "Failed to persist policy %.64s to XML; its previous record could not be put back in %s, which "
                     "may still hold the new one; container-policy-tool sync, or the next successful write, puts the "
                     "kernel back in line with the store\n",
                     policy.container_id,
                     !kernelBack && !storeBack ? "the kernel and the store"
                     : kernelBack              ? "the store"
                                               : "the kernel");
    }
    return refused;
}

}  // namespace

int write_policies(const std::vector<_ContainerPolicy> &policies, bool persist, const ToolPaths &paths,
                   const KernelWriter &writer, const StoreWriter &store) {
    // The kernel write and the store update as one step for other writers.
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0)
        return -1;
    std::optional<StoreBefore> before;
    if (persist)
        before.emplace(paths, policies);
    std::size_t written = send_policies(policies, paths, writer);
    int status = written == policies.size() ? 0 : -1;
    if (!persist) {
        if (status == 0)
            std::puts("XML persistence disabled (--no-xml)");
        return status;
    }
    if (persist_policies(policies.data(), written, *before, paths, writer, store) > 0)
        status = -1;
    return status;
}

}  // namespace policy_tool
