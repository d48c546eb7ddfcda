/*
 * Holds the two refusals the exported operations make before touching the document: the caller's
 * executable must be one listed in kDaemonExecutables, and the add-on info must be present with a
 * kind in range. Each gives nullopt to let the operation continue, or prints one line and gives
 * the error code.
 */
#include "operations/entry_checks.h"

#include <algorithm>
#include <iterator>

#include "common/output.h"
#include "zorva_scene_document/fixed_paths.h"

namespace zorva::scene {

namespace {
constexpr int32_t kMaxAddonKind = 2;
}  // namespace

bool isDaemonExecutable(std::string_view exe) {
    constexpr std::string_view kDeleted = " (deleted)";
    // Only one trailing " (deleted)" is stripped before the lookup.
    if (exe.ends_with(kDeleted))
        exe.remove_suffix(kDeleted.size());
    return std::ranges::find(kDaemonExecutables, exe) != std::end(kDaemonExecutables);
}

std::optional<int32_t> refuseCaller(std::string (*callerExecutable)()) {
    std::string exe = callerExecutable ? callerExecutable() : std::string();
    if (isDaemonExecutable(exe))
        return std::nullopt;
    printLine("permission denied: caller " + (exe.empty() ? std::string("(unknown)") : exe) +
              " is not the zorva daemon");
    return ZORVA_SCENE_ERR_PERMISSION_DENIED;
}

std::optional<int32_t> refuseAddon(const zorva_scene_addon_info *addon) {
    if (addon == nullptr) {
        printLine("invalid addon kind: addon info is null");
        return ZORVA_SCENE_ERR_ADDON_KIND;
    }
    // Negative kinds are refused as well as those above kMaxAddonKind.
    if (addon->kind < 0 || addon->kind > kMaxAddonKind) {
        printLine("invalid addon kind: " + std::to_string(addon->kind));
        return ZORVA_SCENE_ERR_ADDON_KIND;
    }
    return std::nullopt;
}

}  // namespace zorva::scene
