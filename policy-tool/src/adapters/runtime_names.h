// The container runtime as the tool asks it: a person may name a container
// by its name or a prefix of its id where the kernel wants the full id, and
// "list" shows each id's name. The runtime's socket is the one given with
// --runtime-socket, else the one the converter daemon is configured with;
// without either the tool asks nothing. One listing per run, bounded to a
// second.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_client/replies.h"
#include "tool_context.h"

namespace policy_tool {

// The daemon's configuration, whose runtime_socket the tool uses.
inline constexpr const char *kConverterConfigPath = "/etc/vrex/vrex-log-converter.conf";

// The value of the last "runtime_socket = ..." line of the configuration
// text; empty for none, "none", or a file without it.
std::string runtime_socket_in(std::string_view config);
// The same from the file at path (empty when it cannot be read).
std::string configured_runtime_socket(const char *path);

class RuntimeNames {
public:
    // socket empty: no runtime. verify: check the socket's path before
    // asking (off only for tests that serve from a scratch directory).
    // store: the store file, whose ids an id prefix is matched against with
    // the runtime's (null: none).
    RuntimeNames(std::string socket, bool verify, const char *store = nullptr);

    bool configured() const { return !socket_.empty(); }
    // The runtime's containers; nullptr, after one line on standard error
    // saying why, when they cannot be listed (or no runtime is configured:
    // then silently).
    const std::vector<vrex::runtime::ListedContainer> *containers();
    // Each listed container's first name, by id.
    std::map<std::string, std::string> names();
    // The ids the store holds, read once; none when it cannot be read. A
    // container that no longer runs is still found by a prefix of its id.
    const std::vector<std::string> &storedIds();

private:
    std::string socket_;
    bool verify_;
    const char *store_;
    bool asked_ = false;
    std::optional<std::vector<vrex::runtime::ListedContainer>> containers_;
    std::optional<std::vector<std::string>> storedIds_;
};

// Puts the full id in place of each policy's id that is not 64 hex digits
// and that the runtime resolves (a name, or a unique id prefix of at least
// 12 hex digits among the runtime's and the store's ids; such a prefix is
// never taken as a name), printing "<text> is container <id>" for each. A policy's
// id left as it is when no runtime answers: the parser then says what is
// wrong with it. nullopt, after one line on standard error naming at most
// five candidates, when a name is unknown or ambiguous.
std::optional<std::string> resolve_policy_ids(std::string_view policies, RuntimeNames &runtime);

// The runtime the paths name (--runtime-socket, else the converter's
// configuration).
RuntimeNames runtime_of(const ToolPaths &paths);

}  // namespace policy_tool
