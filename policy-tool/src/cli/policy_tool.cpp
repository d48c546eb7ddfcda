/*
 * Turns the command line into one command call. run swaps in a one-word argv when none was given,
 * answers --help and --version, and moves the leading --wait and --runtime-socket into a copy of
 * the paths. It then hands the words left to dispatch, which refuses root-only commands to other
 * users before picking a command by its word. write reads its options, turns names into ids
 * through the runtime, and parses the whole spec before anything is written. A standard exception
 * that escapes any command becomes one line and the status -1.
 */
#include "cli/policy_tool.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/runtime_names.h"
#include "cli/policy_parser.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "commands/write_command.h"
#include "sysutil/io.h"
#include "sysutil/text.h"

namespace policy_tool {
namespace {

int cmd_write(int argc, char **argv, const ToolPaths &paths) {
    WriteArgs args;
    // A status means the command ends here (help or a usage error); nullopt means args.spec is
    // set.
    if (std::optional<int> status = parse_write_options(argc, argv, args))
        return *status;
    SpecResult parsed;
    try {
        RuntimeNames runtime = runtime_of(paths);
        const std::optional<std::string> policies = resolve_policy_ids(args.spec, runtime);
        // No message is printed here when the ids cannot be resolved; the exit is 1.
        if (!policies)
            return 1;
        parsed = parse_policy_arg(*policies);
    } catch (const std::exception &) {
        // Out of memory while copying the policy argument: nothing was written.
        std::fputs("Failed to parse policy\n", stderr);
        return 1;
    }
    // parse_policy_arg empties policies on the first bad entry, so with "a;b;c" and c malformed
    // neither a nor b is written.
    if (!parsed.ok()) {
        std::fwrite(parsed.error.data(), 1, parsed.error.size(), stderr);
        std::fputs("Failed to parse policy\n", stderr);
        return 1;
    }
    return write_policies(parsed.policies, args.persist, paths, write_kernel_record);
}

int cmd_list(int argc, char **argv, const ToolPaths &paths) {
    bool json = false;
    // Only exactly "list --json" sets json; "list --json x" has argc 4 and is refused as an
    // unknown option.
    if (argc == 3 && std::strcmp(argv[2], "--json") == 0)
        json = true;
    else if (argc > 2)
        return unknown_option(argv[0]);

    return list_policies(json, paths);
}

// The commands only root may run, with the exit status each gives another
// user: status's 2 is its "cannot tell", which its timer relies on.
struct RootCommand {
    std::string_view name;
    int refused;
};
// list and help are absent, so any user may run them.
constexpr RootCommand kRootCommands[] = {{"write", -1}, {"read", -1},   {"clear", -1},
                                         {"sync", -1},  {"remove", -1}, {"status", 2}};

// One line and the command's exit status when `command` needs root and this
// user is not root; checked before any lock is taken or file opened, so that
// the user reads why rather than the first file that failed.
std::optional<int> refuse_unless_root(std::string_view command, const ToolPaths &paths) {
    // The effective uid is tested, so a process whose effective uid is 0 counts as root.
    if (!paths.requireRoot || ::geteuid() == 0)
        return std::nullopt;
    for (const RootCommand &c : kRootCommands) {
        if (c.name == command) {
            std::fprintf(stderr, "%s: %s must be run as root\n", kDefaultProgramName, std::string(command).c_str());
            return c.refused;
        }
    }
    // A word not in the table, known or not, passes on to dispatch, which reports unknown words
    // itself.
    return std::nullopt;
}

int dispatch(int argc, char **argv, const ToolPaths &paths) {
    const char *prog = argv[0];
    if (argc < 2) {
        print_usage(prog);
        return 1;
    }
    std::string_view command = argv[1];
    // Runs before any command reads its arguments, so a non-root user is told about root before
    // any mistake in the rest of the line.
    if (std::optional<int> refused = refuse_unless_root(command, paths))
        return *refused;
    if (command == "write")
        return cmd_write(argc, argv, paths);
    if (command == "list")
        return cmd_list(argc, argv, paths);
    if (command == "status")
        return cmd_status(argc, argv, paths);
    if (command == "remove")
        return cmd_remove(argc, argv, paths);
    if (command == "read" || command == "clear" || command == "sync" || command == "help") {
        // These four take no arguments: "read x" is refused as an unknown option.
        if (argc > 2)
            return unknown_option(prog);
        if (command == "read")
            return cmd_read(paths);
        if (command == "clear")
            return cmd_clear(paths);
        if (command == "sync")
            return cmd_sync(paths);
        // Only help gets here: the usage goes to standard output with status 0.
        print_usage(prog);
        return 0;
    }
    std::fprintf(stderr, "Unknown command: %s\n", vrex::sys::escaped(argv[1]).c_str());
    return usage_error(prog);
}

}  // namespace

void prepare_standard_streams() {
    vrex::sys::reserveStandardDescriptors();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

int run(int argc, char **argv, const ToolPaths &paths) {
    // argc of 0 or a null argv gives a one-word argv, so argv[0] is never null in later messages;
    // the arrays live on run's stack, which outlasts dispatch.
    char fallback[] = "container-policy-tool";
    char *fallbackArgv[] = {fallback, nullptr};
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        argc = 1;
        argv = fallbackArgv;
    }
    try {
        // Options change a copy, so the caller's paths stay as they were.
        ToolPaths bound = paths;
        std::vector<char *> rest;
        // Help and version come before the leading options are checked, so "--wait bad --help"
        // prints the usage rather than a --wait error.
        if (std::optional<int> status = answer_help_or_version(argc, argv))
            return *status;
        if (std::optional<int> status = take_leading_options(argc, argv, bound, rest))
            return *status;
        const int count = static_cast<int>(rest.size());
        // The trailing null ends the words the way main's argv is ended; count leaves it out.
        rest.push_back(nullptr);
        return dispatch(count, rest.data(), bound);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", kDefaultProgramName, e.what());
        return -1;
    }
}

}  // namespace policy_tool
