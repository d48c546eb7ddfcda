/*
 * Loads the store library once per change and keeps it open in a StoreLibrary whose table serves
 * three steps in order: findPolicyWithTable reads the record before the change, addPolicyWithTable
 * records the change, and putBackWithTable undoes it from that earlier read when a later step
 * fails. The StoreLibrary's deleter closes the handle through the same loader, so the loader must
 * outlive every StoreLibrary made from it. A failed load, or a missing add function, carries the
 * kBridgeFailed context; a refusal by the store carries its result and, when the store gives one,
 * its reason.
 */
#include "bridges/store_bridge.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "common/output.h"
#include "sysutil/text.h"

namespace zorva::scene {

namespace {
constexpr const char *kBridgeFailed = "dlopen_vault_store_add_policy failed";

// The loader's own message when it has one, else `fallback`; a loader without lastError always
// gives the fallback.
std::string loaderError(const StoreLoader &loader, const char *fallback) {
    const char *text = loader.lastError ? loader.lastError() : nullptr;
    return text ? text : fallback;
}

// Casts a looked-up address to the table slot's function type F; a name the library lacks leaves
// the slot null, which the callers test.
template <typename F>
F lookUp(const StoreLoader &loader, void *handle, const char *name) {
    return reinterpret_cast<F>(loader.symbol(handle, name));
}

// Compares two whole records byte for byte, to tell whether the store still holds exactly the
// earlier record.
bool sameRecord(const _ContainerPolicy &a, const _ContainerPolicy &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// "<function> ret: <n>", and ": <reason>" when the store refused and says
// why. Read right after the call, before any other store call replaces the
// reason; kept on one line whatever the store's file made it hold.
std::string storeResult(const VaultStoreTable &table, const char *function, int ret) {
    std::string text = std::string(function) + " ret: " + std::to_string(ret);
    // The reason is asked for only on a refusal, and only from a store that has last_error; e.g.
    // ret 3 with a reason gives "vault_store_add_policy ret: 3: <reason>".
    const char *reason = ret != 0 && table.last_error != nullptr ? table.last_error() : nullptr;
    if (reason != nullptr && *reason != '\0')
        vrex::sys::appendOneLine(text.append(": "), reason);
    return text;
}
}  // namespace

const StoreLoader &systemStoreLoader() {
    static const StoreLoader loader{"libvault_store.so", ::dlopen, ::dlsym, ::dlclose,
                                    []() -> const char * { return ::dlerror(); }};
    return loader;
}

Result<StoreLibrary> StoreLibrary::load(const StoreLoader &loader) {
    loader.lastError();  // clear a stale message
    void *handle = loader.open(loader.libraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return Error::foreign(loaderError(loader, "cannot load the store library")).context(kBridgeFailed);
    StoreLibrary library(handle, loader);
    VaultStoreTable &table = library.table_;
    // This library records its own changes: the store's unrecorded entry
    // points, where it has them, keep the store from recording them again.
    loader.lastError();
    // Tried first; either may be absent, which leaves its slot null for the fallbacks below.
    table.add_policy = lookUp<decltype(table.add_policy)>(loader, handle, "vault_store_add_policy_unrecorded");
    table.remove_policy = lookUp<decltype(table.remove_policy)>(loader, handle, "vault_store_remove_policy_unrecorded");
    // Clears the messages left by missing unrecorded names, so that a later failure reports its
    // own lookup rather than theirs.
    loader.lastError();
    if (table.add_policy == nullptr)
        table.add_policy = lookUp<decltype(table.add_policy)>(loader, handle, "vault_store_add_policy");
    if (table.add_policy == nullptr)
        return Error::foreign(loaderError(loader, "vault_store_add_policy not found")).context(kBridgeFailed);
    // These slots may stay null; each function below checks its slot before use.
    table.init = lookUp<decltype(table.init)>(loader, handle, "vault_store_init");
    table.find_policy = lookUp<decltype(table.find_policy)>(loader, handle, "vault_store_find_policy");
    if (table.remove_policy == nullptr)
        table.remove_policy = lookUp<decltype(table.remove_policy)>(loader, handle, "vault_store_remove_policy");
    table.last_error = lookUp<decltype(table.last_error)>(loader, handle, "vault_store_last_error");
    // Ownership of the handle moves out with the table, so the library stays loaded until the
    // returned object is destroyed.
    return library;
}

Status addPolicyWithTable(const VaultStoreTable &table, const _ContainerPolicy &record) {
    // A table built by load always has add_policy; this check serves tables filled in by hand.
    if (table.add_policy == nullptr)
        return Error::foreign("vault_store_add_policy is missing").context(kBridgeFailed);
    if (table.init != nullptr)
        table.init();  // only checks the directory, which the add checks again
    int ret = table.add_policy(&record);
    const std::string result = storeResult(table, "vault_store_add_policy", ret);
    printLine(result);
    if (ret != 0)
        return Error::foreign("the store refused the record (" + result + ")");
    return {};
}

std::optional<_ContainerPolicy> findPolicyWithTable(const VaultStoreTable &table, const _ContainerPolicy &record) {
    if (table.find_policy == nullptr)
        return std::nullopt;
    _ContainerPolicy found{};
    if (table.find_policy(record.container_id, &found) != 0 ||
        std::memcmp(found.container_id, record.container_id, sizeof record.container_id) != 0)
        return std::nullopt;
    return found;
}

Status putBackWithTable(const VaultStoreTable &table, const _ContainerPolicy &changed,
                        const std::optional<_ContainerPolicy> &before) {
    std::optional<_ContainerPolicy> now = findPolicyWithTable(table, changed);
    // Nothing is done when the store already matches the earlier state: with `before`, the current
    // record must equal it; without it, the store must hold none. E.g. a refused add of a new id
    // leaves the store empty for that id, so it returns at once.
    if (before ? now && sameRecord(*now, *before) : !now)
        return {};
    if (before) {
        // Goes through the same add slot as the change, which holds the unrecorded entry point
        // when the store has one.
        int ret = table.add_policy(&*before);
        if (ret != 0)
            return Error::foreign("the store refused its previous record (" +
                                  storeResult(table, "vault_store_add_policy", ret) + ")");
        return {};
    }
    // Removal is needed only when the id was new; a refusal gets the store's reason, as a refused
    // add does.
    if (table.remove_policy == nullptr)
        return Error::foreign("the store held no record before and vault_store_remove_policy is missing");
    int ret = table.remove_policy(changed.container_id);
    if (ret != 0)
        return Error::foreign("the store held no record before and did not remove the new one (" +
                              storeResult(table, "vault_store_remove_policy", ret) + ")");
    return {};
}

}  // namespace zorva::scene
