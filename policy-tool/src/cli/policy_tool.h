// The command line of container-policy-tool: write, read, clear, sync, list,
// status, remove and help over the kernel status file and the store file,
// each handed to its command.
#pragma once

#include "tool_context.h"

namespace policy_tool {

// Runs the whole command line, "[--wait SECONDS] COMMAND ..."; returns the
// exit status (0, 1, or -1).
int run(int argc, char **argv, const ToolPaths &paths);

// Readies the process's standard streams before run: closed descriptors 0 to
// 2 are held by /dev/null (so that no file the tool opens takes their place
// and receives its messages), and standard output is line-buffered, so that
// its lines keep their order with those on standard error also in a pipe.
void prepare_standard_streams();

}  // namespace policy_tool
