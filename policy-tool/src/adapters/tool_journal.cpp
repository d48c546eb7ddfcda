#include "adapters/tool_journal.h"

#include <cstring>

#include "vault_store_core/store_core.h"
#include "sysutil/unique_fd.h"

namespace policy_tool {

namespace {

using vrex::journal::Change;
using vrex::journal::Kind;

vrex::journal::Switches switchesOf(const _ContainerPolicy &r) {
    return {r.global_switch, r.exec_control, r.network_control, r.file_protection};
}

void send(vrex::journal::Sink *sink, Change &change, Outcome outcome, int status) {
    change.component = vrex::journal::Component::Tool;
    change.outcome = outcome;
    // The exit status as the shell reports it (-1 is 255).
    change.result = status & 0xFF;
    vrex::journal::record(change, *sink);
}

}  // namespace

void record_write(vrex::journal::Sink *sink, const _ContainerPolicy &policy,
                  const std::optional<_ContainerPolicy> &before, bool kernelOnly, Outcome outcome, int status) {
    if (sink == nullptr)
        return;
    vrex::journal::quietly([&] {
        Change change;
        change.kind = kernelOnly ? Kind::WriteKernel : Kind::Write;
        change.containerId.assign(policy.container_id, strnlen(policy.container_id, sizeof policy.container_id));
        if (before)
            change.before = switchesOf(*before);
        change.after = switchesOf(policy);
        send(sink, change, outcome, status);
    });
}

RecordsBefore records_before(vrex::journal::Sink *sink, const char *store,
                             const std::vector<_ContainerPolicy> &policies) {
    RecordsBefore before(policies.size());
    if (sink == nullptr)
        return before;
    vrex::journal::quietly([&] {
        _ContainerPolicy *raw = nullptr;
        int count = 0;
        vault::LoadIssues issues;
        const int rc = vault::load_counted(store, &raw, &count, &issues, /*announce=*/false);
        vrex::sys::MallocPtr<_ContainerPolicy> records(raw);
        for (int i = 0; rc == 0 && i < count; ++i)
            for (std::size_t p = 0; p < policies.size(); ++p)
                if (std::memcmp(records.get()[i].container_id, policies[p].container_id,
                                sizeof policies[p].container_id) == 0 &&
                    !before[p])
                    before[p] = records.get()[i];
    });
    return before;
}

void record_unwritten(vrex::journal::Sink *sink, const std::vector<_ContainerPolicy> &policies, std::size_t from,
                      const RecordsBefore &before, bool kernelOnly, int status) {
    for (std::size_t i = from; i < policies.size(); ++i)
        record_write(sink, policies[i], before[i], kernelOnly, Outcome::Failed, status);
}

void record_remove(vrex::journal::Sink *sink, const char *id, const std::optional<_ContainerPolicy> &before,
                   Outcome outcome, int status) {
    if (sink == nullptr)
        return;
    vrex::journal::quietly([&] {
        Change change;
        change.kind = Kind::Remove;
        if (id != nullptr)
            change.containerId.assign(id, strnlen(id, sizeof(_ContainerPolicy::container_id)));
        if (before)
            change.before = switchesOf(*before);
        send(sink, change, outcome, status);
    });
}

void record_clear(vrex::journal::Sink *sink, const std::vector<ClearedContainer> &containers, Outcome outcome,
                  int status) {
    if (sink == nullptr)
        return;
    vrex::journal::quietly([&] {
        if (containers.empty()) {
            Change change;
            change.kind = Kind::Clear;
            send(sink, change, outcome, status);
        }
        for (const ClearedContainer &container : containers) {
            // Read before the change is built: g++ takes the record's bytes
            // for possible aliases of it and warns of uninitialised reads.
            std::optional<vrex::journal::Switches> before;
            if (container.before)
                before = switchesOf(*container.before);
            Change change;
            change.kind = Kind::Clear;
            change.containerId = container.id;
            change.before = before;
            change.after = container.after;
            send(sink, change, outcome, status);
        }
    });
}

void record_sync(vrex::journal::Sink *sink, Outcome outcome, int status) {
    if (sink == nullptr)
        return;
    vrex::journal::quietly([&] {
        Change change;
        change.kind = Kind::Sync;
        send(sink, change, outcome, status);
    });
}

}  // namespace policy_tool
