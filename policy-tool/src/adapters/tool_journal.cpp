/*
 * Records the outcomes of the tool's write, remove, clear and sync commands as journal entries.
 * Each public function goes through record_change, which does nothing for a null sink and builds a
 * Change of the given kind. The function's lambda then fills in the container id and switches, and
 * send stamps the component, outcome and status. records_before reads the store first, so that
 * write entries can carry the switches the container had before.
 */
#include "adapters/tool_journal.h"

#include <cstring>

#include "adapters/store_records.h"
#include "vault_record/container_record.h"

namespace policy_tool {

namespace {

using vrex::journal::Change;
using vrex::journal::Kind;

// Keeps the low 8 bits: -1 gives 255 and 256 gives 0.
void send(vrex::journal::Sink *sink, Change &change, Outcome outcome, int status) {
    change.component = vrex::journal::Component::Tool;
    change.outcome = outcome;
    // The exit status as the shell reports it (-1 is 255).
    change.result = status & 0xFF;
    vrex::journal::record(change, *sink);
}

// One entry of `kind`, which `fill` completes. Nothing when `sink` is null;
// a failure to record never fails the command.
template <typename Fill>
void record_change(vrex::journal::Sink *sink, Kind kind, Outcome outcome, int status, Fill &&fill) {
    if (sink == nullptr)
        return;
    vrex::journal::quietly([&] {
        Change change;
        change.kind = kind;
        fill(change);
        send(sink, change, outcome, status);
    });
}

void no_fields(Change &) {}

}  // namespace

void record_write(vrex::journal::Sink *sink, const _ContainerPolicy &policy,
                  const std::optional<_ContainerPolicy> &before, bool kernelOnly, Outcome outcome, int status) {
    record_change(sink, kernelOnly ? Kind::WriteKernel : Kind::Write, outcome, status, [&](Change &change) {
        // container_id need not end in a NUL, so the copy stops at the field's size.
        change.containerId.assign(policy.container_id, strnlen(policy.container_id, sizeof policy.container_id));
        if (before)
            change.before = vrex::record::switchesOf(*before);
        change.after = vrex::record::switchesOf(policy);
    });
}

// before starts with one empty slot per policy. Each store record is compared with every policy
// over the whole fixed id field, and only the first matching record fills a slot. Policies naming
// the same container each get that record.
RecordsBefore records_before(vrex::journal::Sink *sink, const char *store,
                             const std::vector<_ContainerPolicy> &policies) {
    RecordsBefore before(policies.size());
    if (sink == nullptr)
        return before;
    vrex::journal::quietly([&] {
        const StoreRecords loaded = StoreRecords::load(store);
        for (const _ContainerPolicy &record : loaded.records())
            for (std::size_t p = 0; p < policies.size(); ++p)
                if (std::memcmp(record.container_id, policies[p].container_id, sizeof policies[p].container_id) == 0 &&
                    !before[p])
                    before[p] = record;
    });
    return before;
}

// For three policies and from = 1, Failed entries are sent for policies 1 and 2. from equal to the
// size sends none.
void record_unwritten(vrex::journal::Sink *sink, const std::vector<_ContainerPolicy> &policies, std::size_t from,
                      const RecordsBefore &before, bool kernelOnly, int status) {
    for (std::size_t i = from; i < policies.size(); ++i)
        record_write(sink, policies[i], before[i], kernelOnly, Outcome::Failed, status);
}

void record_remove(vrex::journal::Sink *sink, const char *id, const std::optional<_ContainerPolicy> &before,
                   Outcome outcome, int status) {
    record_change(sink, Kind::Remove, outcome, status, [&](Change &change) {
        // A null id gives an entry without a container id.
        if (id != nullptr)
            change.containerId.assign(id, strnlen(id, sizeof(_ContainerPolicy::container_id)));
        if (before)
            change.before = vrex::record::switchesOf(*before);
    });
}

// An empty list sends a single Clear with no container, which last_changes takes as a clear of
// every container. Otherwise one entry is sent per container and none without one.
void record_clear(vrex::journal::Sink *sink, const std::vector<ClearedContainer> &containers, Outcome outcome,
                  int status) {
    if (containers.empty())
        record_change(sink, Kind::Clear, outcome, status, no_fields);
    for (const ClearedContainer &container : containers) {
        // Read before the change is built: g++ takes the record's bytes for
        // possible aliases of it and warns of uninitialised reads.
        std::optional<vrex::journal::Switches> before;
        if (container.before)
            before = vrex::record::switchesOf(*container.before);
        record_change(sink, Kind::Clear, outcome, status, [&](Change &change) {
            change.containerId = container.id;
            change.before = before;
            change.after = container.after;
        });
    }
}

// Sync entries carry no container or switches.
void record_sync(vrex::journal::Sink *sink, Outcome outcome, int status) {
    record_change(sink, Kind::Sync, outcome, status, no_fields);
}

}  // namespace policy_tool
