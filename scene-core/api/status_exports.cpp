// The exported status functions: each binds the fixed system paths and runs
// the operation with its entry checks inside the boundary.
#include "zorva_scene_container.h"

#include "api/boundary.h"
#include "operations/container_status.h"

using namespace zorva::scene;

extern "C" {

// The getters report an escaping exception as ZORVA_SCENE_ERR_INVALID_ARGUMENT, and the setters
// report it as ZORVA_SCENE_ERR_SYSTEM. defaultStatusContext is built inside each lambda, so a
// failure while binding the paths is also turned into the code.
int32_t zorva_scene_container_get_status(const char *container_id, const zorva_scene_addon_info *addon) {
    return atBoundary(ZORVA_SCENE_ERR_INVALID_ARGUMENT,
                      [&] { return runGetStatus(defaultStatusContext(), container_id, addon); });
}

// Builds a fresh status context on each call and returns runSetStatus's code unchanged when
// nothing is thrown.
int32_t zorva_scene_container_set_status(const char *container_id, int32_t status,
                                         const zorva_scene_addon_info *addon) {
    return atBoundary(ZORVA_SCENE_ERR_SYSTEM,
                      [&] { return runSetStatus(defaultStatusContext(), container_id, status, addon); });
}

// Takes the same path as the container getter, with the module number passed through to
// runGetModuleStatus.
int32_t zorva_scene_container_get_module_status(const char *container_id, uint32_t module,
                                                const zorva_scene_addon_info *addon) {
    return atBoundary(ZORVA_SCENE_ERR_INVALID_ARGUMENT,
                      [&] { return runGetModuleStatus(defaultStatusContext(), container_id, module, addon); });
}

// The module and its status are passed to runSetModuleStatus without being checked here.
int32_t zorva_scene_container_set_module_status(const char *container_id, uint32_t module, uint32_t status,
                                                const zorva_scene_addon_info *addon) {
    return atBoundary(ZORVA_SCENE_ERR_SYSTEM,
                      [&] { return runSetModuleStatus(defaultStatusContext(), container_id, module, status, addon); });
}

}  // extern "C"
