// The commands beside write that have files of their own: remove and status,
// and what they share with the rest of the tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/policy_tool.h"
#include "adapters/runtime_names.h"

namespace policy_tool {

// The runtime the paths name (--runtime-socket, else the converter's
// configuration).
RuntimeNames runtime_of(const ToolPaths &paths);

// Each word as a full container id: 64 hex digits as they are, anything else
// through the runtime (a name, or an id prefix of at least 12 hex digits
// among the runtime's and the store's ids, never a name).
// nullopt after a line on standard error for a word that is neither.
std::optional<std::vector<std::string>> resolve_container_words(const std::vector<std::string> &words,
                                                                RuntimeNames &runtime);

// "remove ID|NAME...": each container's kernel record gets every switch 0,
// its store record and its scene document entry are dropped; all or nothing
// (a failed step puts the earlier ones back, exit -1). Returns the exit
// status.
int remove_containers(const std::vector<std::string> &ids, const ToolPaths &paths, const KernelWriter &writer,
                      const StoreWriter &store = StoreWriter{});
int cmd_remove(int argc, char **argv, const ToolPaths &paths);

// "status [--json] [--metrics FILE] [ID|NAME...]": 0 when the views agree,
// 1 when any disagrees, 2 when it cannot tell.
int cmd_status(int argc, char **argv, const ToolPaths &paths);

}  // namespace policy_tool
