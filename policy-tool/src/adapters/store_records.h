// The store's records as the tool reads them for a view or a journal entry:
// quietly (no success line; failures are still reported), owned, with what
// the load could not take. Commands that change the store go through the
// store's own operations instead.
#pragma once

#include <span>
#include <string_view>

#include "vault_store_core/store_core.h"
#include "sysutil/unique_fd.h"
#include "vault_store.h"

namespace policy_tool {

class StoreRecords {
public:
    // Loads the store file at `path`; a null path loads nothing and fails.
    static StoreRecords load(const char *path);
    // Loads a store opened earlier by vault::open_store.
    static StoreRecords load(vault::OpenStore &store);

    bool ok() const { return rc_ == 0; }
    const vault::LoadIssues &issues() const { return issues_; }
    // Every record read; none when the load failed.
    std::span<const _ContainerPolicy> records() const {
        return ok() ? std::span<const _ContainerPolicy>(records_.get(), static_cast<std::size_t>(count_))
                    : std::span<const _ContainerPolicy>();
    }

private:
    int rc_ = -1;
    int count_ = 0;
    vault::LoadIssues issues_;
    vrex::sys::MallocPtr<_ContainerPolicy> records_;
};

// The record's container id: its text up to the NUL, never past the 64
// characters of the field.
std::string_view id_of(const _ContainerPolicy &policy);

}  // namespace policy_tool
