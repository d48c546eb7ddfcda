// The tool's command line around its commands: the usage text, the options
// before the command word and those of "write".
#pragma once

#include <optional>
#include <vector>

#include "tool_context.h"

namespace policy_tool {

// The usage, on standard output.
void print_usage(const char *prog);

// The line that follows an error's own, in place of the whole usage: where
// to read it. Returns the exit status 1.
int usage_error(const char *prog);

// "Unknown option" and the line that points to --help; returns 1.
int unknown_option(const char *prog);

// "--help" or "-h" anywhere on the command line prints the usage, and
// "--version" the version, on standard output: the exit status 0, or
// nullopt when neither is there.
std::optional<int> answer_help_or_version(int argc, char **argv);

struct WriteArgs {
    const char *spec = nullptr;
    bool persist = true;
};

// The options of "write", from the command word on. Gives the exit status
// when the command ends here (help, or a usage error), else nullopt with
// args filled in.
std::optional<int> parse_write_options(int argc, char **argv, WriteArgs &args);

// Takes the options before the command ("--wait SECONDS", "--wait=SECONDS",
// "--runtime-socket PATH", "--runtime-socket=PATH", each at most once) off
// the front of the command line into paths; the words left, program name
// first, go to `rest`. Gives the exit status when a value is refused.
std::optional<int> take_leading_options(int argc, char **argv, ToolPaths &paths, std::vector<char *> &rest);

}  // namespace policy_tool
