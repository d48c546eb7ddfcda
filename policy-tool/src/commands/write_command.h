// What write and remove share: the store's records as they were before a
// change, putting a container's kernel record and store record back, and the
// one place where each container's change is settled.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/store_records.h"
#include "vault_store_core/store_core.h"
#include "tool_context.h"

namespace policy_tool {

// A container's record in the store; nullopt when the store holds none.
using StoredRecord = std::optional<_ContainerPolicy>;

// The record with every switch 0, which a container the store holds none for
// has in force.
_ContainerPolicy zero_record(std::string_view id);

// The store's records for the given containers before anything is written:
// what a failed change's container gets back in the kernel and the store.
// The file is opened at once and read only when a record is asked for, which
// a change that succeeds never does: a save puts a new file in its place, and
// the one held open keeps what the store held. A store that cannot be opened
// or read holds none.
class StoreBefore {
public:
    StoreBefore(const ToolPaths &paths, const std::vector<std::string> &ids);

    // The record is in the store now: what a later change of the same
    // container finds.
    void added(const _ContainerPolicy &policy);
    // The record the container gets back after a failed step: the last one
    // this change added for it, else what the store held.
    StoredRecord previous(std::string_view id);
    // What the store held for the container before this change.
    StoredRecord original(std::string_view id);

private:
    struct Entry {
        StoredRecord original;
        std::optional<_ContainerPolicy> added;  // by this change
    };
    void read();

    std::map<std::string, Entry, std::less<>> records_;
    vault::OpenStore store_;
    bool opened_ = false;
    bool read_ = false;
};

// Runs a store call that may refuse: returns its result, with what the store
// said of a refusal in `reason` (kept on one line; "" when it said nothing).
int store_call(std::string &reason, const std::function<int()> &call);

// Puts the container's kernel record back to `previous` (every switch 0 when
// there was none) and, when storeTouched, its store record. Returns what could
// not be put back: "", "the kernel", "the store" or "the kernel and the store",
// the store followed by " (<reason>)" when it said why it refused.
std::string put_back(const ToolPaths &paths, const KernelWriter &writer, const StoreWriter &store, std::string_view id,
                     const StoredRecord &previous, bool storeTouched);

// One container's change by write, write -n or remove, once its outcome is
// known.
struct ChangeOutcome {
    const char *command = "";  // "write", "write -n", "remove"
    std::string id;
    StoredRecord before;  // the store's record before the change (write -n: not read)
    StoredRecord after;   // the record asked for; nullopt for remove
    bool succeeded = false;
    // A failed change: what failed ("persist policy ... to XML"; "" when the
    // failing step has said so itself and nothing was changed), and what of
    // its earlier steps could not be put back ("" when all are back).
    std::string failed;
    std::string left;
};

// Settles a change: a failed one gets its line on standard error, saying
// what failed and whether the previous state is back or what is left.
// Records it in the system journal (paths.journal) too.
void change_settled(const ToolPaths &paths, const ChangeOutcome &outcome);

// The write command after its spec has parsed: for each policy in order the
// "Policy: ..." line, one write, the success line; the first failed or short
// write ends the run with -1. Unless persist is false, the policies that did
// reach the kernel are then added to (or updated in) the store; for each one
// the store refuses, the kernel and the store get back what the store held
// for its id before the write (the kernel one with every switch 0 when it
// held none, the store no record), and the run ends with -1. A line says
// whether that record is back or what could not be put back. With a scene
// document in paths (and persist), the document is read and locked before
// anything is written (one it cannot read fails the run, nothing written),
// and the policies the store took become their containers' entries in it;
// a document that cannot be saved gives their containers back their
// previous records in the kernel and the store. Returns the exit status.
int write_policies(const std::vector<_ContainerPolicy> &policies, bool persist, const ToolPaths &paths,
                   const KernelWriter &writer, const StoreWriter &store = StoreWriter{});

}  // namespace policy_tool
