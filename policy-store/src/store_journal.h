// The record of each change made through the exported store functions: the
// library's own callers made it, so the library records it. The tool links
// the store's code without this file (it records its commands itself), and
// the core library calls the unrecorded entry points (it records its own
// operations), so that each change is recorded once.
#pragma once

#include <optional>

#include "vault_store_core/store_core.h"

namespace vault {

// One entry for an add or a remove of `id` with the result the caller gets;
// `after` is the record added (none for a remove).
void recordRecordChange(bool add, const char *id, const PreviousRecord &previous,
                        const _ContainerPolicy *after, int rc) noexcept;
// One entry for a clear, a save of `count` records or a sync.
enum class WholeStoreChange { Clear, Save, Sync };
void recordWholeStoreChange(WholeStoreChange change, std::optional<long> count, int rc) noexcept;

}  // namespace vault
