// The record of each change the tool's commands make, in the system journal
// (change_journal.h): the administrator called the tool, so the tool records
// it; the store's code linked into the tool records nothing of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "change_journal/change_journal.h"
#include "vault_store.h"

namespace policy_tool {

using vrex::journal::Outcome;

// One entry for a record the tool wrote for `policy`'s container (or, with
// `kernelOnly`, wrote to the kernel alone), `before` being the store's
// record before the command; `status` is the command's exit status as the
// shell sees it. Nothing when `sink` is null.
void record_write(vrex::journal::Sink *sink, const _ContainerPolicy &policy,
                  const std::optional<_ContainerPolicy> &before, bool kernelOnly, Outcome outcome, int status);

// The store's records for the policies' containers, in the policies' order,
// read quietly from `store`: what each entry names as the record before.
// None for every one when `sink` is null (nothing is read) or the store
// cannot be read.
using RecordsBefore = std::vector<std::optional<_ContainerPolicy>>;
RecordsBefore records_before(vrex::journal::Sink *sink, const char *store,
                             const std::vector<_ContainerPolicy> &policies);

// Failed entries for the policies from index `from` on, which the kernel did
// not take (the first failed, or a write that stopped before them).
void record_unwritten(vrex::journal::Sink *sink, const std::vector<_ContainerPolicy> &policies, std::size_t from,
                      const RecordsBefore &before, bool kernelOnly, int status);

// One entry for a container's record taken out of the kernel and the store.
void record_remove(vrex::journal::Sink *sink, const char *id, const std::optional<_ContainerPolicy> &before,
                   Outcome outcome, int status);

// One container a clear takes out of the store and the kernel: the store's
// record before it, and its entry in the scene document after it (global
// switch 0, controls kept; none when it has no entry).
struct ClearedContainer {
    std::string id;
    std::optional<_ContainerPolicy> before;
    std::optional<vrex::journal::Switches> after;
};

// One entry per container for a clear; one without a container when there
// was none.
void record_clear(vrex::journal::Sink *sink, const std::vector<ClearedContainer> &containers, Outcome outcome,
                  int status);
void record_sync(vrex::journal::Sink *sink, Outcome outcome, int status);

}  // namespace policy_tool
