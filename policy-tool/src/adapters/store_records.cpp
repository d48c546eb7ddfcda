/*
 * Loads store records through the vault's counted loaders into an owned buffer, keeping the return
 * code, the record count and the load issues for records() and issues(). id_of reads a record's
 * fixed-width id field.
 */
#include "adapters/store_records.h"

#include <cstring>

#include "vault_record/container_record.h"

namespace policy_tool {

StoreRecords StoreRecords::load(const char *path) {
    StoreRecords loaded;
    if (path == nullptr)
        return loaded;
    _ContainerPolicy *raw = nullptr;
    loaded.rc_ = vault::load_counted(path, &raw, &loaded.count_, &loaded.issues_, /*announce=*/false);
    loaded.records_.reset(raw);
    return loaded;
}

StoreRecords StoreRecords::load(vault::OpenStore &store) {
    StoreRecords loaded;
    _ContainerPolicy *raw = nullptr;
    loaded.rc_ = vault::load_counted_from(store, &raw, &loaded.count_, &loaded.issues_);
    loaded.records_.reset(raw);
    return loaded;
}

// strnlen stops at the field's length, so a field filled with 64 characters and no NUL gives all
// 64.
std::string_view id_of(const _ContainerPolicy &policy) {
    return std::string_view(policy.container_id, strnlen(policy.container_id, vrex::record::kContainerIdLength));
}

}  // namespace policy_tool
