// The bridge to the container policy store library, loaded at run time.
#pragma once

#include <memory>
#include <optional>

#include "vault_store.h"
#include "zorva_scene_document/error.h"

namespace zorva::scene {

// How the store library is found and opened: the dynamic loader's functions
// by default; tests put fakes in their place.
struct StoreLoader {
    const char *libraryName;
    void *(*open)(const char *name, int flags);
    void *(*symbol)(void *handle, const char *name);
    int (*close)(void *handle);
    const char *(*lastError)();
};

// dlopen/dlsym/dlclose/dlerror on "libvault_store.so".
const StoreLoader &systemStoreLoader();

// The store functions this library calls to record a change and to put the
// store back when a change is undone. Only `add_policy` is required; without
// `find_policy` the store's record reads as absent, without `remove_policy` a
// record the store did not hold before cannot be taken out, and without
// `last_error` (a store from before it) a refusal comes without its reason.
struct VaultStoreTable {
    int (*init)(void);
    int (*add_policy)(const _ContainerPolicy *policy);
    int (*find_policy)(const char *container_id, _ContainerPolicy *out);
    int (*remove_policy)(const char *container_id);
    const char *(*last_error)(void);
};

// The store library, loaded through a loader and held open for one change:
// the record read before it, the change and its undo all go through the same
// table.
class StoreLibrary {
public:
    // Loads the library and fills the table. A failed load, or a library
    // without vault_store_add_policy, is reported under
    // "dlopen_vault_store_add_policy failed".
    static Result<StoreLibrary> load(const StoreLoader &loader);
    const VaultStoreTable &table() const { return table_; }

private:
    struct Closer {
        const StoreLoader *loader;
        void operator()(void *handle) const { loader->close(handle); }
    };
    StoreLibrary(void *handle, const StoreLoader &loader) : handle_(handle, Closer{&loader}) {}
    std::unique_ptr<void, Closer> handle_;
    VaultStoreTable table_{};
};

// Calls the store with the record and prints "vault_store_add_policy ret: <n>",
// followed by ": <reason>" when the store refused it and says why.
// A non-zero result fails: a change the store did not record would be undone
// by the next boot's sync. The failure says the same: "the store refused the
// record (vault_store_add_policy ret: <n>[: <reason>])".
Status addPolicyWithTable(const VaultStoreTable &table, const _ContainerPolicy &record);

// The store's record for the record's id, as a boot's sync would push it;
// nullopt when the store holds none, or cannot be read.
std::optional<_ContainerPolicy> findPolicyWithTable(const VaultStoreTable &table, const _ContainerPolicy &record);

// Puts the store back as it was for the id of `changed`, after a failed add:
// `before` is the store's record read before the change, or nullopt when it
// held none. A store that still holds that is left alone (a refused add
// wrote nothing); otherwise `before` is added again, or the id removed. A
// failure says what the store refused, with its result and reason.
Status putBackWithTable(const VaultStoreTable &table, const _ContainerPolicy &changed,
                        const std::optional<_ContainerPolicy> &before);

}  // namespace zorva::scene
