// The exported network-control rule operations.
#include "api/boundary.h"
#include "bridges/interpreter_bridge.h"
#include "zorva_scene_document/rule_lists.h"
#include "operations/rule_operation.h"
#include "zorva_scene_container.h"

using namespace zorva::scene;

namespace {

// Like the file-control operations, but the rules always go to netctlList, and the mode argument
// is fixed at 0. Any exception becomes ZORVA_SCENE_ERR_SYSTEM.
int32_t changeNetctl(RuleAction action, const char *path, const zorva_scene_addon_info *addon) {
    return atBoundary(ZORVA_SCENE_ERR_SYSTEM, [&] {
        return runPathRule(defaultRuleContext(linkedInterpreter()), action, path, &netctlList, 0, addon);
    });
}

}  // namespace

extern "C" {

// Only the action differs between this export and the remove export.
int32_t zorva_scene_add_container_policy_by_path_netctl(const char *path, const zorva_scene_addon_info *addon) {
    return changeNetctl(RuleAction::Add, path, addon);
}

int32_t zorva_scene_remove_container_policy_by_path_netctl(const char *path, const zorva_scene_addon_info *addon) {
    return changeNetctl(RuleAction::Remove, path, addon);
}

}  // extern "C"
