// The commands the command line hands its words to (write's own is in
// write_command.h), and what they share with the rest of the tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/runtime_names.h"
#include "tool_context.h"

namespace policy_tool {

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

// "read": the kernel's table as one read of it returns it.
int cmd_read(const ToolPaths &paths);

// "clear": the document's containers switched off, the store emptied, then
// the kernel's table; a failed step puts the document back.
int cmd_clear(const ToolPaths &paths);

// "sync": the store's policies written to the kernel, as at boot.
int cmd_sync(const ToolPaths &paths);

// "list [--json]" once its options are read: the store's policies as a table
// or as JSON, with the runtime's names where it gives them.
int list_policies(bool json, const ToolPaths &paths);

}  // namespace policy_tool
