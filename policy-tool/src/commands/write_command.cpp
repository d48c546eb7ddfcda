// The write command's changes once its policies have parsed: each policy to
// the kernel, then to the store, and what a refused step puts back.
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vault_record/container_record.h"
#include "tool_context.h"
#include "adapters/scene_entry.h"
#include "vault_store_core/store_core.h"
#include "vault_store_core/store_error.h"
#include "sysutil/io.h"
#include "sysutil/text.h"
#include "adapters/tool_journal.h"
#include "commands/write_command.h"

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

using StoredRecords = std::map<std::string, StoredRecord, std::less<>>;

// The store's records for the containers as it stands, read quietly. A store
// that cannot be read holds none.
StoredRecords stored_records(const ToolPaths &paths, std::string_view id) {
    StoredRecords stored;
    stored.emplace(std::string(id), std::nullopt);
    const StoreRecords loaded = StoreRecords::load(paths.store);
    for (const _ContainerPolicy &record : loaded.records()) {
        auto found = stored.find(id_of(record));
        if (found != stored.end())
            found->second = record;
    }
    return stored;
}

bool same_record(const StoredRecord &a, const StoredRecord &b) {
    return a ? b && std::memcmp(&*a, &*b, sizeof *a) == 0 : !b;
}

// Puts the store back as it was for the container after a failed change: a
// store that still holds `previous` is left alone (a refused add wrote
// nothing); otherwise `previous` is added again, or the id removed when the
// store held none. True when the store holds `previous`; else `reason` says
// why the store refused, when it said.
bool put_store_back(const ToolPaths &paths, const StoreWriter &store, std::string_view id, const StoredRecord &previous,
                    std::string &reason) {
    StoredRecords now = stored_records(paths, id);
    if (same_record(now.begin()->second, previous))
        return true;
    if (previous)
        return store_call(reason, [&] { return store.add(paths.store, &*previous, paths.wait); }) == 0;
    return store_call(reason, [&] { return store.remove(paths.store, std::string(id).c_str(), paths.wait); }) == 0;
}

// The store mirrors the kernel: each policy the kernel took is added or
// updated, the other containers' records kept. A policy the store refuses
// (a store that cannot be initialised refuses them all) would be lost at the
// next boot's sync while the kernel holds it now: its container gets back in
// the kernel and the store what the store held for it before this write (in
// the kernel, one with every switch 0 when it held none). Returns, for each
// policy, whether the store took it.
std::vector<bool> persist_policies(const _ContainerPolicy *policies, std::size_t count, StoreBefore &before,
                                   const ToolPaths &paths, const KernelWriter &writer, const StoreWriter &store) {
    std::vector<bool> taken(count, false);
    if (count == 0)
        return taken;
    std::string initReason;
    const bool ready = store_call(initReason, [&] { return vault::init(paths.store); }) == 0;
    if (!ready)
        std::fputs("Failed to initialize XML library\n", stderr);
    for (std::size_t i = 0; i < count; ++i) {
        const _ContainerPolicy &policy = policies[i];
        std::string reason = initReason;
        if (ready && store_call(reason, [&] { return store.add(paths.store, &policy, paths.wait); }) == 0) {
            before.added(policy);
            taken[i] = true;
            continue;
        }
        ChangeOutcome outcome{"write", std::string(id_of(policy)), before.previous(id_of(policy)), policy, false, {},
                              {}};
        outcome.failed = "Failed to persist policy " + outcome.id + " to XML" + (reason.empty() ? "" : ": " + reason);
        outcome.left = put_back(paths, writer, store, outcome.id, outcome.before, ready);
        change_settled(paths, outcome);
    }
    return taken;
}

}  // namespace

int store_call(std::string &reason, const std::function<int()> &call) {
    vault::clearLastError();
    const int rc = call();
    reason = rc != 0 ? vrex::sys::oneLine(vault::lastError()) : std::string();
    return rc;
}

_ContainerPolicy zero_record(std::string_view id) {
    return vrex::record::makeRecord<_ContainerPolicy>(id, vrex::record::kGlobalOff, vrex::record::kControlDisabled,
                                                      vrex::record::kControlDisabled, vrex::record::kControlDisabled);
}

StoreBefore::StoreBefore(const ToolPaths &paths, const std::vector<std::string> &ids) {
    for (const std::string &id : ids)
        records_.emplace(id, Entry{});
    // A failure to open is reported now, as the load's it stands for.
    opened_ = vault::open_store(paths.store, store_) > 0;
}

void StoreBefore::added(const _ContainerPolicy &policy) { records_.find(id_of(policy))->second.added = policy; }

StoredRecord StoreBefore::previous(std::string_view id) {
    const Entry &entry = records_.find(id)->second;
    return entry.added ? entry.added : original(id);
}

StoredRecord StoreBefore::original(std::string_view id) {
    if (!read_)
        read();
    return records_.find(id)->second.original;
}

// Each container's record as the file held it when it was opened.
void StoreBefore::read() {
    read_ = true;
    if (!opened_)
        return;
    const StoreRecords loaded = StoreRecords::load(store_);
    for (const _ContainerPolicy &record : loaded.records()) {
        auto found = records_.find(id_of(record));
        if (found != records_.end())
            found->second.original = record;
    }
}

std::string put_back(const ToolPaths &paths, const KernelWriter &writer, const StoreWriter &store, std::string_view id,
                     const StoredRecord &previous, bool storeTouched) {
    const _ContainerPolicy inForce = previous ? *previous : zero_record(id);
    const bool kernelBack = writer(paths.kernel, inForce) == static_cast<ssize_t>(sizeof inForce);
    std::string reason;
    const bool storeBack = !storeTouched || put_store_back(paths, store, id, previous, reason);
    const std::string theStore = reason.empty() ? "the store" : "the store (" + reason + ")";
    return kernelBack && storeBack     ? ""
           : !kernelBack && !storeBack ? "the kernel and " + theStore
           : kernelBack                ? theStore
                                       : "the kernel";
}

void change_settled(const ToolPaths &paths, const ChangeOutcome &outcome) {
    // Done; failed before anything changed (the failing step said why);
    // failed with every earlier step put back; or failed with some left.
    const Outcome course = outcome.succeeded        ? Outcome::Done
                           : outcome.failed.empty() ? Outcome::Failed
                           : outcome.left.empty()   ? Outcome::Undone
                                                    : Outcome::Incomplete;
    const int status = outcome.succeeded ? 0 : -1;
    if (outcome.after)
        record_write(paths.journal, *outcome.after, outcome.before, std::string_view(outcome.command) == "write -n",
                     course, status);
    else
        record_remove(paths.journal, outcome.id.c_str(), outcome.before, course, status);
    if (outcome.succeeded || outcome.failed.empty())
        return;
    if (outcome.left.empty()) {
        std::fprintf(stderr, "%s; its previous record is back in the kernel\n", outcome.failed.c_str());
        return;
    }
    std::fprintf(stderr,
                 "%s; its previous record could not be put back in %s, which may still hold the new one; "
                 "container-policy-tool sync, or the next successful write, puts the kernel back in line with the "
                 "store\n",
                 outcome.failed.c_str(), outcome.left.c_str());
}

namespace {

// The scene document, read and locked before anything changes: a document
// that cannot take the change fails the write here. False after saying why.
bool open_document(const std::vector<_ContainerPolicy> &policies, const ToolPaths &paths,
                   std::optional<SceneDocument> &document) {
    document = SceneDocument::open(paths);
    if (!document)
        return false;
    for (const _ContainerPolicy &policy : policies) {
        if (document->holds_other(id_of(policy))) {
            std::fprintf(stderr, "The scene document's variable %s is not a container's entry\n",
                         std::string(id_of(policy)).c_str());
            return false;
        }
    }
    return true;
}

// One run of write once its locks are held: the policies, where they go, and
// how far the kernel took them.
struct WriteRun {
    const std::vector<_ContainerPolicy> &policies;
    bool persist;
    const ToolPaths &paths;
    const KernelWriter &writer;
    const StoreWriter &store;
    // Each container's store record before the command, for its journal entry.
    RecordsBefore old;
    std::vector<std::string> ids;
    std::size_t written = 0;

    const char *command() const { return persist ? "write" : "write -n"; }

    // The policy the kernel refused (it said why), and the later ones, which
    // were not tried: settled after the ones it took, in the policies' order.
    void settle_unwritten() const {
        if (written == policies.size())
            return;
        change_settled(paths, {command(), ids[written], old[written], policies[written], false, {}, {}});
        record_unwritten(paths.journal, policies, written + 1, old, !persist, -1);
    }

    // write -n: the kernel is all there is to change.
    int finish_kernel_only() const {
        for (std::size_t i = 0; i < written; ++i)
            change_settled(paths, {command(), ids[i], old[i], policies[i], true, {}, {}});
        settle_unwritten();
        if (written != policies.size())
            return -1;
        std::puts("XML persistence disabled (--no-xml)");
        return 0;
    }

    // The policies the kernel took go to the store, and those the store
    // takes to the document; when the document cannot be saved, they get
    // back in the kernel and the store what they held.
    int finish_persisted(StoreBefore &before, std::optional<SceneDocument> &document) const {
        int status = written == policies.size() ? 0 : -1;
        const std::vector<bool> taken = persist_policies(policies.data(), written, before, paths, writer, store);
        std::size_t accepted = 0;
        for (std::size_t i = 0; i < written; ++i) {
            if (!taken[i]) {
                status = -1;
                continue;
            }
            ++accepted;
            if (document) {
                const _ContainerPolicy &p = policies[i];
                document->set(ids[i], {p.global_switch, p.exec_control, p.network_control, p.file_protection});
            }
        }
        const bool recorded = !document || accepted == 0 || document->save();
        if (!recorded)
            status = -1;
        settle_taken(taken, recorded, before);
        settle_unwritten();
        return status;
    }

    // Settles each policy the store took: done when the document recorded
    // them, else put back.
    void settle_taken(const std::vector<bool> &taken, bool recorded, StoreBefore &before) const {
        // Each container's previous record, asked for before any is put back.
        std::vector<StoredRecord> previous(written);
        for (std::size_t i = 0; i < written && !recorded; ++i)
            previous[i] = taken[i] ? before.original(ids[i]) : std::nullopt;
        for (std::size_t i = 0; i < written; ++i) {
            if (!taken[i])
                continue;
            ChangeOutcome outcome{"write", ids[i], recorded ? old[i] : previous[i], policies[i], recorded, {}, {}};
            if (!recorded) {
                outcome.failed = "Failed to record policy " + ids[i] + " in the scene document";
                outcome.left = put_back(paths, writer, store, ids[i], previous[i], true);
            }
            change_settled(paths, outcome);
        }
    }
};

}  // namespace

int write_policies(const std::vector<_ContainerPolicy> &policies, bool persist, const ToolPaths &paths,
                   const KernelWriter &writer, const StoreWriter &store) {
    std::optional<SceneDocument> document;
    if (persist && paths.document != nullptr && !open_document(policies, paths, document)) {
        record_unwritten(paths.journal, policies, 0, RecordsBefore(policies.size()), false, -1);
        return -1;
    }
    // The kernel write and the store update as one step for other writers.
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0) {
        record_unwritten(paths.journal, policies, 0, RecordsBefore(policies.size()), !persist, -1);
        return -1;
    }
    WriteRun run{policies, persist, paths, writer, store, records_before(paths.journal, paths.store, policies), {}, 0};
    for (const _ContainerPolicy &policy : policies)
        run.ids.emplace_back(id_of(policy));
    if (!persist) {
        run.written = send_policies(policies, paths, writer);
        return run.finish_kernel_only();
    }
    StoreBefore before(paths, run.ids);
    run.written = send_policies(policies, paths, writer);
    return run.finish_persisted(before, document);
}

}  // namespace policy_tool
