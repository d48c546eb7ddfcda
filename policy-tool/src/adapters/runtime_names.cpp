/*
 * Turns container names and id prefixes in a policy spec into full ids by asking the container
 * runtime. runtime_of takes the socket from the option, else from the converter daemon's
 * configuration. RuntimeNames lists the runtime's containers at most once and caches the result,
 * failed or not, for names() and resolve_policy_ids. It also loads the store's ids once for prefix
 * matching.
 */
#include "adapters/runtime_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vault_record/container_record.h"
#include "adapters/store_records.h"
#include "runtime_client/client.h"
#include "vault_store_core/store_core.h"
#include "sysutil/io.h"
#include "sysutil/text.h"
#include "sysutil/unique_fd.h"
#include "policy_argument.h"

namespace policy_tool {
namespace {

// A configuration larger than this is none the daemon reads either.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Strips the six blank characters from both ends; for example "  a b \n" gives "a b". All blanks
// give an empty view.
std::string_view trimmed(std::string_view text) {
    const char *blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Ids of exactly kContainerIdLength hex digits are already full and are passed through without
// asking the runtime.
bool is_full_hex_id(std::string_view id) {
    return id.size() == vrex::record::kContainerIdLength && vrex::record::allHexDigits(id);
}

}  // namespace

// Reads line by line. It skips blank lines, comments, lines without '=' and other keys, and trims
// the key, so " runtime_socket=x" counts. The last non-empty value wins: "runtime_socket = /a"
// followed by "runtime_socket = none" gives "", while a later "runtime_socket =" keeps "/a".
std::string runtime_socket_in(std::string_view config) {
    std::string socket;
    while (!config.empty()) {
        const std::size_t end = config.find('\n');
        const std::string_view line = trimmed(config.substr(0, end));
        // A last line without '\n' consumes the rest of the text.
        config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
        const std::size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos ||
            trimmed(line.substr(0, eq)) != "runtime_socket")
            continue;
        // As the daemon reads it: an empty value is ignored, "none" is none.
        const std::string_view value = trimmed(line.substr(eq + 1));
        if (!value.empty())
            socket = value == "none" ? std::string() : std::string(value);
    }
    return socket;
}

// O_NONBLOCK keeps the open from waiting when the path is a FIFO. Reading stops at end of file, at
// an error, or after kMaxConfigBytes, and only the bytes read are parsed. A file that cannot be
// opened gives "".
std::string configured_runtime_socket(const char *path) {
    vrex::sys::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return {};
    std::string text(kMaxConfigBytes, '\0');
    std::size_t used = 0;
    for (ssize_t n;
         used < text.size() && (n = vrex::sys::readOnce(fd.get(), text.data() + used, text.size() - used)) > 0;)
        used += static_cast<std::size_t>(n);
    text.resize(used);
    return runtime_socket_in(text);
}

RuntimeNames::RuntimeNames(std::string socket, bool verify, const char *store)
    : socket_(std::move(socket)), verify_(verify), store_(store) {}

// asked_ is set before the call, so a failed listing or a thrown error is not retried: containers_
// stays empty and each later call returns nullptr without printing again. Only std::runtime_error
// is caught here.
const std::vector<vrex::runtime::ListedContainer> *RuntimeNames::containers() {
    if (!configured())
        return nullptr;
    if (!asked_) {
        asked_ = true;
        vrex::runtime::ClientOptions options;
        options.socketPath = socket_;
        options.timeout = vrex::runtime::kToolTimeout;
        options.verifySocket = verify_;
        try {
            vrex::runtime::Client client(options);
            vrex::runtime::ListResult listed = client.list();
            if (listed.ok)
                containers_ = std::move(listed.containers);
            else
                std::fprintf(stderr, "Cannot list the containers of the runtime at %s: %s\n",
                             vrex::sys::escaped(socket_).c_str(), vrex::sys::escaped(listed.error).c_str());
        } catch (const std::runtime_error &e) {
            std::fprintf(stderr, "Cannot ask the runtime at %s: %s\n", vrex::sys::escaped(socket_).c_str(), e.what());
        }
    }
    return containers_ ? &*containers_ : nullptr;
}

// Containers without names are left out. On a repeated id, emplace keeps the first.
std::map<std::string, std::string> RuntimeNames::names() {
    std::map<std::string, std::string> byId;
    if (const auto *listed = containers())
        for (const auto &c : *listed)
            if (!c.names.empty())
                byId.emplace(c.id, c.names.front());
    return byId;
}

// The empty list is put in place before loading, so a failed load or a null store path is cached
// as no ids and not read again.
const std::vector<std::string> &RuntimeNames::storedIds() {
    if (!storedIds_) {
        storedIds_.emplace();
        const StoreRecords loaded = StoreRecords::load(store_);
        for (const _ContainerPolicy &record : loaded.records())
            storedIds_->emplace_back(id_of(record));
    }
    return *storedIds_;
}

// Splits on ';' and joins with ';', replacing only the text before each policy's first ':'. For
// example "web:rw", where the runtime resolves web to X, becomes "X:rw" and prints "web is
// container X". An empty id, a full hex id or a runtime that cannot list leaves the policy as
// written.
std::optional<std::string> resolve_policy_ids(std::string_view policies, RuntimeNames &runtime) {
    // Text the parser refuses for its length is left to it.
    if (!runtime.configured() || policies.size() > kMaxSpecLength)
        return std::string(policies);
    std::string out;
    bool resolvedAll = true;
    bool first = true;
    for_each_piece(policies, ';', [&](std::string_view policy) {
        if (!first)
            out.push_back(';');
        first = false;
        const std::size_t colon = policy.find(':');
        const std::string_view id = policy.substr(0, colon);
        std::string_view rest = colon == std::string_view::npos ? std::string_view() : policy.substr(colon);
        const auto *listed = id.empty() || is_full_hex_id(id) ? nullptr : runtime.containers();
        if (!listed) {
            out.append(policy);
            return true;
        }
        const vrex::runtime::Resolution resolved = vrex::runtime::resolveContainer(*listed, id, runtime.storedIds());
        if (!resolved.ok) {
            std::fprintf(stderr, "%s\n", resolved.error.c_str());
            resolvedAll = false;
            // The error is already printed; resolvedAll makes the whole result nullopt.
            return false;
        }
        std::printf("%s is container %s\n", vrex::sys::escaped(id).c_str(), resolved.id.c_str());
        out.append(resolved.id).append(rest);
        return true;
    });
    if (!resolvedAll)
        return std::nullopt;
    return out;
}

// An explicit socket wins over the configuration file, which is then not read.
RuntimeNames runtime_of(const ToolPaths &paths) {
    return RuntimeNames(paths.runtimeSocket ? std::string(paths.runtimeSocket)
                                            : configured_runtime_socket(paths.runtimeConfig),
                        paths.verifyRuntimeSocket, paths.store);
}

}  // namespace policy_tool
