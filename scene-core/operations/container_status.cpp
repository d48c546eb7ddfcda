#include "operations/container_status.h"

#include <limits.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "common/output.h"
#include "sysutil/text.h"
#include "sysutil/path.h"
#include "operations/entry_checks.h"
#include "operations/kernel_record.h"
#include "zorva_scene_document/document_file.h"
#include "zorva_scene_document/document_model.h"

namespace zorva::scene {

namespace {

constexpr uint32_t kModuleCount = 3;

int32_t Container::*moduleField(uint32_t module) {
    switch (module) {
    case 0:
        return &Container::exectl;
    case 1:
        return &Container::netctl;
    default:
        return &Container::filectl;
    }
}

// The record a boot's sync would leave in force for `id` before the change,
// which the kernel gets back when the change is undone: the store's record
// as it was, else the document's entry as it was, else every switch 0 (no
// record, no protection). Taken before anything is written: once the store
// has failed part way it may already hold the new record.
_ContainerPolicy recordInForce(const std::optional<_ContainerPolicy> &stored, const std::optional<Container> &previous,
                               std::string_view id) {
    if (stored)
        return *stored;
    if (previous) {
        auto record = makeKernelRecord(id, previous->status, previous->exectl, previous->netctl, previous->filectl);
        if (record)
            return record.value();
    }
    return vrex::record::makeRecord<_ContainerPolicy>(id, vrex::record::kGlobalOff, vrex::record::kControlDisabled,
                                                      vrex::record::kControlDisabled, vrex::record::kControlDisabled);
}

// What an undo could not put back, as "; the previous X could not be put
// back: why" parts after the failure that started it.
struct Undo {
    std::string left;
    void failed(const char *what, const Error &why) {
        left += std::string("; the previous ") + what + " could not be put back: " + why.chain();
    }
    bool complete() const { return left.empty(); }
    // The failure of a change whose undo did not put everything back (-20):
    // what failed, what is left, and what brings the kernel back in line.
    Error incomplete(const Error &cause, const std::string &failedStep) const {
        return Error(ErrorKind::UndoIncomplete,
                     cause.chain() + left +
                         "; container-policy-tool sync, or the next successful change, puts the kernel back in "
                         "line with the policy store")
            .context("the change could not be " + failedStep + " and the previous state could not be fully restored");
    }
};

// Set status and set module status: lock the document, then the kernel
// table; load, change the entry in memory, check the id's length, build the
// record, read what the store holds for the id, save, write the kernel
// record, hand it to the store. The document lock comes first, as for every
// document change; the tool takes only the table's lock, so the two cannot
// wait for each other. A step that fails puts the earlier ones back to what
// they held before the change: a change the store did not record would be
// undone by the next boot's sync, so it is not left in the document, the
// kernel or the store either. An undo that fails is -20, naming what is left.
Status changeContainer(const StatusContext &ctx, std::string_view id,
                       const std::function<Result<Container>(Module &)> &change, ChangeNote &note) {
    vrex::sys::FileLock lock, tableLock;
    if (auto locked = lockDocument(lock, ctx.documentLockPath, ctx.documentPath, ctx.lockWait); !locked)
        return locked;
    if (auto locked = takeLock(tableLock, ctx.kernelTableLockPath, "the kernel policy table", ctx.lockWait); !locked)
        return locked;
    // The bytes as read, to be put back should a later step fail.
    auto before = readDocumentBytes(ctx.documentPath);
    if (!before)
        return std::move(before.error());
    auto policy = parsePolicy(before.value());
    if (!policy)
        return std::move(policy.error());
    auto module = findModule(policy.value(), ctx.moduleName);
    if (!module)
        return std::move(module.error());
    std::optional<Container> previous;
    if (auto state = readContainerState(*module.value(), id))
        previous = state.value();
    note.before = previous;
    auto entry = change(*module.value());
    if (!entry)
        return std::move(entry.error());
    const Container &c = entry.value();
    note.after = c;
    auto record = makeKernelRecord(id, c.status, c.exectl, c.netctl, c.filectl);
    if (!record)
        return std::move(record.error());
    // The store's record as it was; a library that cannot be loaded fails
    // the store step below, having changed nothing.
    auto store = StoreLibrary::load(*ctx.store);
    std::optional<_ContainerPolicy> stored;
    if (store)
        stored = findPolicyWithTable(store.value().table(), record.value());
    const _ContainerPolicy inForce = recordInForce(stored, previous, id);

    if (auto saved = savePolicy(ctx.documentPath, policy.value()); !saved)
        return saved;
    if (auto written = writeKernelRecord(ctx.kernelStatusPath, record.value()); !written) {
        // The kernel holds the old state: so must the document, or a later
        // get would report a status that is not in force.
        Undo undo;
        if (auto restored = replaceFileAtomically(ctx.documentPath, before.value()); !restored)
            undo.failed("document", restored.error());
        note.undone = undo.complete();
        if (undo.complete())
            return written;
        return undo.incomplete(written.error(), "written to the kernel");
    }
    Status added = store ? addPolicyWithTable(store.value().table(), record.value()) : Status(std::move(store.error()));
    if (added)
        return added;
    Undo undo;
    if (auto restored = replaceFileAtomically(ctx.documentPath, before.value()); !restored)
        undo.failed("document", restored.error());
    if (auto written = writeKernelRecord(ctx.kernelStatusPath, inForce); !written)
        undo.failed("kernel record", written.error());
    if (store) {
        if (auto putBack = putBackWithTable(store.value().table(), record.value(), stored); !putBack)
            undo.failed("store record", putBack.error());
    }
    note.undone = undo.complete();
    if (undo.complete())
        return Error(ErrorKind::StoreNotRecorded, added.error().chain())
            .context("the change could not be recorded in the policy store and was undone");
    return undo.incomplete(added.error(), "recorded in the policy store");
}

}  // namespace

std::string currentExecutable() { return vrex::sys::currentExecutable(); }

StatusContext defaultStatusContext() {
    StatusContext ctx;
    bindInstalledDocument(ctx);
    ctx.kernelStatusPath = vrex::record::kKernelStatusPath;
    ctx.kernelTableLockPath = vrex::record::kKernelTableLockPath;
    ctx.moduleName = kContainerModuleType;
    ctx.store = &systemStoreLoader();
    return ctx;
}

namespace {

// The stored state of container `id`, read from the document without a lock;
// a failure is wrapped in the reading operation's context.
Result<Container> storedState(const StatusContext &ctx, std::string_view id, const char *failed) {
    auto policy = loadPolicy(ctx.documentPath);
    if (!policy)
        return std::move(policy.error()).context(failed);
    auto module = findModule(policy.value(), ctx.moduleName);
    if (!module)
        return std::move(module.error()).context(failed);
    auto state = readContainerState(*module.value(), id);
    if (!state)
        return std::move(state.error()).context(failed);
    return state;
}

}  // namespace

Result<int32_t> getContainerStatus(const StatusContext &ctx, std::string_view id) {
    constexpr const char *kFailed = "get container status failed";
    auto state = storedState(ctx, id, kFailed);
    if (!state)
        return std::move(state.error());
    int32_t status = state.value().status;
    if (!vrex::record::isGlobalSwitchValue(status)) {
        printLine("read container " + vrex::sys::escaped(id) + " status invalid from json");
        return Error(ErrorKind::InvalidPolicy, kFailed);
    }
    return status;
}

Status setContainerStatus(const StatusContext &ctx, std::string_view id, int32_t status, ChangeNote *note) {
    ChangeNote unused;
    return changeContainer(
        ctx, id,
        [&](Module &module) -> Result<Container> {
            if (Variable *var = firstVariableNamed(module, id)) {
                Container *c = var->value.containerValue();
                if (c == nullptr)
                    return containerNotFound(id);
                c->status = status;
                return *c;
            }
            int32_t on =
                status != vrex::record::kGlobalOff ? vrex::record::kControlEnabled : vrex::record::kControlDisabled;
            module.variables.push_back(Variable{std::string(id), VariableTypes::container({status, on, on, on})});
            const Container *added = module.variables.back().value.containerValue();
            if (added == nullptr)
                return Error(ErrorKind::AddNodeFailed, "add container node failed");
            return *added;
        },
        note ? *note : unused);
}

Result<int32_t> getContainerModuleStatus(const StatusContext &ctx, std::string_view id, uint32_t module) {
    constexpr const char *kFailed = "failed to get container module status";
    if (module >= kModuleCount)
        return Error(ErrorKind::InvalidArgument, "module index out of range").context(kFailed);
    auto state = storedState(ctx, id, kFailed);
    if (!state)
        return std::move(state.error());
    int32_t value = state.value().*moduleField(module);
    if (!vrex::record::isControlValue(value)) {
        printLine("read container " + vrex::sys::escaped(id) + " module " + std::to_string(module) +
                  " status invalid from json");
        return Error(ErrorKind::InvalidPolicy, kFailed);
    }
    return value;
}

Status setContainerModuleStatus(const StatusContext &ctx, std::string_view id, uint32_t module, uint32_t status,
                                ChangeNote *note) {
    if (module >= kModuleCount || !vrex::record::isControlValue(status))
        return Error(ErrorKind::InvalidArgument, "module or status out of range");
    ChangeNote unused;
    return changeContainer(
        ctx, id,
        [&](Module &containerModule) -> Result<Container> {
            Variable *var = firstVariableNamed(containerModule, id);
            Container *c = var != nullptr ? var->value.containerValue() : nullptr;
            if (c == nullptr)
                return containerNotFound(id);
            c->*moduleField(module) = static_cast<int32_t>(status);
            return *c;
        },
        note ? *note : unused);
}

namespace {

// Entry steps 1 to 3: the caller, a non-null non-empty id, valid UTF-8.
// On failure the line is printed and the code returned.
std::optional<int32_t> checkCallerAndId(const StatusContext &ctx, const char *id, std::string_view &idOut) {
    if (auto code = refuseCaller(ctx.callerExecutable))
        return code;
    if (id == nullptr)
        return report(Error(ErrorKind::InvalidArgument, "container id is null"));
    idOut = id;
    if (idOut.empty())
        return report(Error(ErrorKind::InvalidArgument, "container id is empty"));
    if (!vrex::sys::isValidUtf8(idOut))
        return report(Error::foreign("invalid utf-8 sequence").context("container id is not valid UTF-8"));
    return std::nullopt;
}

// The set operations' last id step: an id the policy store cannot hold (it
// holds 64 hexadecimal digits) is refused before anything is written, since
// the store would refuse the change after the document and the kernel took it.
std::optional<int32_t> refuseUnstorableId(std::string_view id) {
    if (id.size() > kMaxContainerIdBytes)
        return report(Error(ErrorKind::InvalidArgument, "container id to long"));
    if (id.size() != vrex::record::kContainerIdLength || !vrex::record::allHexDigits(id))
        return report(Error(ErrorKind::InvalidArgument,
                            "container id is not 64 hexadecimal digits, the only ids the policy store holds"));
    return std::nullopt;
}

// A set operation's id checks: the caller and the id, then the store's id rule.
std::optional<int32_t> checkChangedId(const StatusContext &ctx, const char *id, std::string_view &cid) {
    if (auto code = checkCallerAndId(ctx, id, cid))
        return code;
    return refuseUnstorableId(cid);
}

// A get operation's answer: the value, or -1 after printing why there is none.
int32_t answerOf(const Result<int32_t> &value) {
    if (!value) {
        report(value.error());
        return ZORVA_SCENE_ERR_INVALID_ARGUMENT;
    }
    return value.value();
}

}  // namespace

int32_t runGetStatus(const StatusContext &ctx, const char *id, const zorva_scene_addon_info *addon) {
    std::string_view cid;
    // An id that is not UTF-8 gives 1 here as well: no container status is 1.
    if (auto code = checkCallerAndId(ctx, id, cid))
        return *code;
    if (auto code = refuseAddon(addon))
        return *code;
    return answerOf(getContainerStatus(ctx, cid));
}

namespace {

// A change's code: 0, or a failed change's, with its reason and whether its
// undo was complete noted for the record.
int32_t changeCode(const Status &done, ChangeNote &note) {
    if (done)
        return ZORVA_SCENE_OK;
    vrex::journal::quietly([&] { note.detail = done.error().chain(); });
    note.incomplete = done.error().kind() == ErrorKind::UndoIncomplete;
    return report(done.error());
}

int32_t setStatusChecked(const StatusContext &ctx, const char *id, int32_t status, const zorva_scene_addon_info *addon,
                         ChangeNote &note) {
    std::string_view cid;
    if (auto code = checkChangedId(ctx, id, cid))
        return *code;
    if (!vrex::record::isGlobalSwitchValue(status))
        return report(Error(ErrorKind::InvalidArgument, "invalid container status " + std::to_string(status)));
    if (auto code = refuseAddon(addon))
        return *code;
    auto done = setContainerStatus(ctx, cid, status, &note);
    return changeCode(done, note);
}

}  // namespace

int32_t runSetStatus(const StatusContext &ctx, const char *id, int32_t status, const zorva_scene_addon_info *addon) {
    ChangeNote note;
    int32_t code = setStatusChecked(ctx, id, status, addon, note);
    recordContainerChange(ctx.journal, vrex::journal::Kind::Status, id, note, code);
    return code;
}

int32_t runGetModuleStatus(const StatusContext &ctx, const char *id, uint32_t module,
                           const zorva_scene_addon_info *addon) {
    std::string_view cid;
    // 1 is a module status, so an id that is not UTF-8 gives -1 here.
    if (auto code = checkCallerAndId(ctx, id, cid))
        return *code == ZORVA_SCENE_ERR_PERMISSION_DENIED ? *code : ZORVA_SCENE_ERR_INVALID_ARGUMENT;
    if (module >= kModuleCount)
        return report(Error(ErrorKind::InvalidArgument, "invalid module " + std::to_string(module)));
    if (auto code = refuseAddon(addon))
        return *code;
    return answerOf(getContainerModuleStatus(ctx, cid, module));
}

namespace {

int32_t setModuleStatusChecked(const StatusContext &ctx, const char *id, uint32_t module, uint32_t status,
                               const zorva_scene_addon_info *addon, ChangeNote &note) {
    std::string_view cid;
    if (auto code = checkChangedId(ctx, id, cid))
        return *code;
    printLine("Input module: " + std::to_string(module) + ", status: " + std::to_string(status));
    if (module >= kModuleCount || !vrex::record::isControlValue(status))
        return report(Error(ErrorKind::InvalidArgument,
                            "invalid module " + std::to_string(module) + " or status " + std::to_string(status)));
    if (auto code = refuseAddon(addon))
        return *code;
    auto done = setContainerModuleStatus(ctx, cid, module, status, &note);
    return changeCode(done, note);
}

}  // namespace

int32_t runSetModuleStatus(const StatusContext &ctx, const char *id, uint32_t module, uint32_t status,
                           const zorva_scene_addon_info *addon) {
    ChangeNote note;
    int32_t code = setModuleStatusChecked(ctx, id, module, status, addon, note);
    recordContainerChange(ctx.journal, vrex::journal::Kind::ModuleStatus, id, note, code);
    return code;
}

}  // namespace zorva::scene
