#include "operations/rule_operation.h"

#include <algorithm>
#include <optional>

#include "common/output.h"
#include "sysutil/text.h"
#include "operations/change_record.h"
#include "operations/container_status.h"
#include "operations/entry_checks.h"
#include "operations/path_rules.h"
#include "sysutil/atomic_file.h"
#include "sysutil/io.h"
#include "sysutil/path.h"
#include "zorva_scene_document/document_file.h"
#include "zorva_scene_document/file_read.h"
#include "zorva_scene_document/fixed_paths.h"
#include "zorva_scene_document/pending_mark.h"

namespace zorva::scene {

RuleContext defaultRuleContext(const InterpreterTable &interpreter) {
    RuleContext ctx;
    bindInstalledDocument(ctx);
    ctx.pendingMarkPath = kPendingMarkPath;
    ctx.kernelPolicyStatusPath = kKernelPolicyStatusPath;
    ctx.sceneName = "zorva_container";
    ctx.interpreter = &interpreter;
    ctx.pluginManager = &systemPluginManagerLoader();
    return ctx;
}

namespace {

constexpr const char *kUpdateContext = "when updating str list data";

// The string list named by the dotted name.
Result<std::vector<std::string> *> listOf(Policy &policy, std::string_view listName) {
    auto var = findVariable(policy, listName);
    if (!var)
        return std::move(var.error()).context(kUpdateContext);
    auto *list = var.value()->value.stringList();
    if (list == nullptr)
        return Error(ErrorKind::VariableTypeMismatch, "variable " + std::string(listName) + " is not a string list")
            .context(kUpdateContext);
    return list;
}

// Applies the change; true when the list changed.
Result<bool> applyChange(std::vector<std::string> &list, RuleAction action, std::string_view listName,
                         std::string_view path) {
    auto it = std::find(list.begin(), list.end(), path);
    if (action == RuleAction::Add) {
        if (it != list.end())
            return false;
        list.emplace_back(path);
        return true;
    }
    if (it == list.end())
        return Error(ErrorKind::NotFound,
                     "path \"" + vrex::sys::escaped(path) + "\" not found in " + std::string(listName));
    // Every copy goes: a hand-edited list may hold a path twice.
    list.erase(std::remove(it, list.end(), path), list.end());
    return true;
}

// The policy text as the last operation left it, when it can be read as ours.
std::optional<PolicyText> oldPolicyText(const std::string &path) {
    auto file = readRegularFileIfPresent(path, kMaxPolicyTextBytes);
    if (!file || !file.value().present)
        return std::nullopt;
    auto text = parsePolicyText(std::move(file.value().bytes));
    if (!text)
        return std::nullopt;
    return std::move(text.value());
}

Status writePolicyText(const std::string &path, const std::string &text) {
    vrex::sys::ReplaceOptions options;
    options.keepExistingMode = true;
    options.mode = 0644;
    // Every writer of the policy text holds the document lock.
    options.sweepStale = true;
    vrex::sys::ReplaceResult result = vrex::sys::replaceFile(path, text, options);
    if (result.ok())
        return {};
    return Error(ErrorKind::PolicyFileWriteFailed, vrex::sys::errorText(result.err))
        .context("failed to write the policy file " + path);
}

// Everything after the document is loaded and changed in memory.
Status writeAndDeploy(const RuleContext &ctx, Policy &policy, bool changed, bool pending) {
    // A document the loader would refuse is refused first, before anything
    // is written.
    std::optional<std::string> document;
    if (changed) {
        auto bytes = documentText(ctx.documentPath, policy);
        if (!bytes)
            return std::move(bytes.error());
        document = std::move(bytes.value());
    }
    std::vector<bool> dynamic;
    auto text = generatePolicyText(policy, &dynamic);
    if (!text)
        return std::move(text.error());
    // A pending deployment is a full one whatever the old text holds.
    DeploymentPlan plan =
        planDeployment(pending ? std::nullopt : oldPolicyText(ctx.policyPath), text.value(), dynamic, pending);
    // From here until the interpreter has taken everything, a crash must
    // leave the mark behind.
    if (!pending)
        if (auto marked = markDeploymentPending(ctx.pendingMarkPath); !marked)
            return marked;
    if (document)
        if (auto saved = replaceFileAtomically(ctx.documentPath, *document); !saved)
            return saved;
    if (auto written = writePolicyText(ctx.policyPath, text.value().text); !written)
        return written;
    if (auto merged = mergeThroughPluginManager(*ctx.pluginManager, ctx.sceneName, ctx.policyPath); !merged)
        return merged;
    if (auto deployed = runDeployment(plan, text.value(), *ctx.interpreter, ctx.kernelPolicyStatusPath); !deployed)
        return deployed;
    // The change is in force; a mark that cannot be removed costs one more
    // full deployment, not a failure.
    if (auto cleared = clearDeploymentPending(ctx.pendingMarkPath); !cleared)
        printLine(cleared.error().chain());
    return {};
}

}  // namespace

Status changePathRule(const RuleContext &ctx, RuleAction action, std::string_view listName, std::string_view path) {
    vrex::sys::FileLock lock;
    if (auto locked = lockDocument(lock, ctx.documentLockPath, ctx.documentPath, ctx.lockWait); !locked)
        return locked;
    auto policy = loadPolicy(ctx.documentPath);
    if (!policy)
        return std::move(policy.error());
    auto list = listOf(policy.value(), listName);
    if (!list)
        return std::move(list.error());
    auto changed = applyChange(*list.value(), action, listName, path);
    if (!changed)
        return std::move(changed.error());
    bool pending = deploymentPending(ctx.pendingMarkPath);
    if (!changed.value() && !pending)
        return {};
    return writeAndDeploy(ctx, policy.value(), changed.value(), pending);
}

namespace {

// runPathRule without its record: the list it selected and why it failed
// are left in `list` and `detail`.
int32_t pathRuleChecked(const RuleContext &ctx, RuleAction action, const char *path, ListSelector select,
                        uint32_t mode, const zorva_scene_addon_info *addon, std::string &list, std::string &detail) {
    if (auto code = refuseCaller(ctx.callerExecutable))
        return *code;
    if (path == nullptr)
        return report(Error(ErrorKind::InvalidArgument, "path is null"));
    if (auto checked = checkRulePath(path); !checked)
        return report(checked.error());
    auto listName = select(mode);
    if (!listName)
        return report(listName.error());
    vrex::journal::quietly([&] { list = listName.value(); });
    if (auto code = refuseAddon(addon))
        return *code;
    auto done = changePathRule(ctx, action, listName.value(), path);
    if (done)
        return ZORVA_SCENE_OK;
    vrex::journal::quietly([&] { detail = done.error().chain(); });
    return report(done.error());
}

}  // namespace

int32_t runPathRule(const RuleContext &ctx, RuleAction action, const char *path, ListSelector select, uint32_t mode,
                    const zorva_scene_addon_info *addon) {
    std::string list, detail;
    int32_t code = pathRuleChecked(ctx, action, path, select, mode, addon, list, detail);
    vrex::journal::quietly([&] {
        if (list.empty())
            list = "(no list selected, mode " + std::to_string(mode) + ")";
        recordRuleChange(ctx.journal, action == RuleAction::Add, path, list, code, detail);
    });
    return code;
}

}  // namespace zorva::scene
