// The rule lists of the scene document, in one table: the three file-control
// lists, chosen by mode, and the network-control list (programs in it get no
// network).
#pragma once

#include <cstdint>
#include <string>

#include "zorva_scene_document/error.h"

namespace zorva::scene {

// The file-control lists by mode (0: no access at all; 1: no write; 2: no
// unlink), then the network-control list.
inline constexpr const char *kRuleLists[] = {
    "container.filectl.filectl_list",
    "container.filectl.filectl_write_list",
    "container.filectl.filectl_unlink_list",
    "container.netctl.netctl_list",
};
inline constexpr uint32_t kFilectlModes = 3;
inline constexpr const char *kNetctlList = kRuleLists[kFilectlModes];

// Any mode but 0, 1 and 2 is an invalid argument.
inline Result<const char *> filectlListForMode(uint32_t mode) {
    if (mode >= kFilectlModes)
        return Error(ErrorKind::InvalidArgument, "invalid file-control mode " + std::to_string(mode));
    return kRuleLists[mode];
}

// Network control has one list; the mode is not used.
inline Result<const char *> netctlList(uint32_t) { return kNetctlList; }

}  // namespace zorva::scene
