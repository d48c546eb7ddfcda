#include "response_messages.h"

#include "zorva_scene_container.h"

namespace zorva::plugin {

namespace {

constexpr const char *kUnknown = "unknow error";

// The message of each code the core library returns (its header describes
// them). No default: a code added there without a message does not compile
// (-Wswitch). -1 is also every failure of a get call after the caller and
// add-on checks: a container not in the document included.
const char *coreMessage(zorva_scene_result code) {
    switch (code) {
    case ZORVA_SCENE_OK:
        return "success";
    case ZORVA_SCENE_ERR_SYSTEM:
    case ZORVA_SCENE_ERR_INVALID_POLICY:
        return kUnknown;
    case ZORVA_SCENE_ERR_INVALID_ARGUMENT:
        return "invalid argument (container id, module, status, path or mode), or the container status could not be "
               "read";
    case ZORVA_SCENE_ERR_NOT_FOUND:
        return "not found: the container, the path in its rule list, or the rule list";
    case ZORVA_SCENE_ERR_PERMISSION_DENIED:
        return "permission denied: only the zorva daemon may use the container module";
    case ZORVA_SCENE_ERR_POLICY_GENERATE:
        return "failed to generate the policy text from the scene document";
    case ZORVA_SCENE_ERR_POLICY_WRITE:
        return "failed to write the policy file or its pending-deployment mark";
    case ZORVA_SCENE_ERR_ADD_CONTAINER:
        return "failed to add the container entry to the scene document";
    case ZORVA_SCENE_ERR_DEPLOY:
        return "failed to deploy the policy to the kernel";
    case ZORVA_SCENE_ERR_COMPILE_INIT:
        return "failed to compile the initial policy";
    case ZORVA_SCENE_ERR_ADDON_KIND:
        return "invalid add-on kind (it must be 0, 1 or 2)";
    case ZORVA_SCENE_ERR_SEND_POLICY:
        return "failed to send the compiled policy to the kernel";
    case ZORVA_SCENE_ERR_DYNAMIC_VARIABLE:
        return "failed to change a dynamic policy variable";
    case ZORVA_SCENE_ERR_COMPILE_SECTION:
        return "failed to compile the changed policy section";
    case ZORVA_SCENE_ERR_LOCK_TIMEOUT:
        return "the container module is busy: another change held its lock too long; nothing was changed, try again";
    case ZORVA_SCENE_ERR_NOT_RECORDED:
        return "the change could not be recorded in the policy store, so the previous state was put back";
    case ZORVA_SCENE_ERR_NOT_RESTORED:
        return "the change failed and the previous state could not be fully restored: the scene document, the "
               "kernel record or the policy store may still hold the change (the container module's line names "
               "which); container-policy-tool sync, or the next successful change, puts the kernel back in line "
               "with the policy store";
    }
    return nullptr;
}

}  // namespace

const char *messageForCode(int32_t code) noexcept {
    // zorva_scene_result is an int32_t in C++: every code converts.
    if (const char *message = coreMessage(static_cast<zorva_scene_result>(code)))
        return message;
    // Codes between the core library's that it does not return. -2 was its
    // "already exists", which no operation returns since adding a listed
    // path succeeds; the others say plainly that the cause is unknown.
    if (code == -2)
        return "the entry already exists";
    if (code < 0 && code > ZORVA_SCENE_ERR_NOT_RESTORED)
        return "unexpected failure in the container module";
    return kUnknown;
}

}  // namespace zorva::plugin
