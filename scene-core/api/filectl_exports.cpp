// The exported file-control rule operations.
#include "api/boundary.h"
#include "bridges/interpreter_bridge.h"
#include "zorva_scene_document/rule_lists.h"
#include "operations/rule_operation.h"
#include "zorva_scene_container.h"

using namespace zorva::scene;

namespace {

// Shared by the add and remove exports: any exception escaping the rule operation becomes its
// printed line and ZORVA_SCENE_ERR_SYSTEM; otherwise runPathRule's own code is returned.
int32_t changeFilectl(RuleAction action, const char *path, uint32_t mode, const zorva_scene_addon_info *addon) {
    return atBoundary(ZORVA_SCENE_ERR_SYSTEM, [&] {
        // The linked interpreter's table is taken inside the lambda, so an exception while
        // building the context is also caught. filectlListForMode and mode are passed on for
        // runPathRule to pick a list.
        return runPathRule(defaultRuleContext(linkedInterpreter()), action, path, &filectlListForMode, mode, addon);
    });
}

}  // namespace

extern "C" {

// Adds the path rule; the return code is the one changeFilectl gives.
int32_t zorva_scene_add_container_policy_by_path_filectl(const char *path, uint32_t mode,
                                                         const zorva_scene_addon_info *addon) {
    return changeFilectl(RuleAction::Add, path, mode, addon);
}

// The same operation as adding, with RuleAction::Remove.
int32_t zorva_scene_remove_container_policy_by_path_filectl(const char *path, uint32_t mode,
                                                            const zorva_scene_addon_info *addon) {
    return changeFilectl(RuleAction::Remove, path, mode, addon);
}

}  // extern "C"
