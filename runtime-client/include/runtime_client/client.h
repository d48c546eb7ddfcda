// A client of the container runtime's Docker-compatible Engine API over its
// unix socket (/run/docker.sock, /run/podman/podman.sock), for two requests:
// inspecting one container by id, and listing every container. Each request
// has an overall time limit and a cap on the reply's size, so that a runtime
// that hangs, drips or floods costs a bounded time and bounded memory.
//
// One Client is used by one thread at a time (it keeps one connection open
// between requests).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_client/replies.h"

namespace vrex::runtime {

// The time limits of a whole request: the daemon's worker, which a caller
// may be waiting for, and the tool, where a person can wait a second.
inline constexpr std::chrono::milliseconds kDaemonTimeout{50};
inline constexpr std::chrono::milliseconds kToolTimeout{1000};

struct ClientOptions {
    std::string socketPath = "/run/docker.sock";
    // The whole request, connection included.
    std::chrono::milliseconds timeout = kDaemonTimeout;
    // Past this many bytes a reply is cut off and the request fails.
    std::size_t maxInspectReplyBytes = std::size_t{1} << 20;
    // A list reply carries a kilobyte or two per container.
    std::size_t maxListReplyBytes = std::size_t{16} << 20;
    // Run checkSocketPath before each request and refuse the request when the
    // path fails it. Only tests that serve from a scratch directory turn it off.
    bool verifySocket = true;
};

enum class Outcome {
    Found,     // 200 with a reply that parsed
    NotFound,  // 404: the runtime has no such container
    Failed,
};

enum class Failure {
    None,
    BadRequest,     // the id is not 64 lowercase hex digits; nothing was sent
    UnsafeSocket,   // the socket path failed checkSocketPath
    Connect,        // no connection to the socket
    Timeout,        // the time limit passed
    ReplyTooLarge,  // the reply went past its cap
    Transport,      // any other failure of the exchange (closed early, not HTTP, …)
    HttpStatus,     // a status other than 200 and 404
    BadReply,       // 200 with a body that did not parse
};

// Failures of the connection rather than of one container's answer: after one
// of these the cache stops asking for a while.
bool isTransportFailure(Failure f);
const char *failureName(Failure f);

struct LookupResult {
    Outcome outcome = Outcome::Failed;
    Failure failure = Failure::None;
    ContainerInfo info;  // when Found
    std::string error;   // when Failed: one line
};

struct ListResult {
    bool ok = false;
    Failure failure = Failure::None;
    std::vector<ListedContainer> containers;
    std::string error;
};

class Client {
public:
    // Throws std::runtime_error when libcurl cannot be set up.
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // GET /containers/{id}/json. `id` must be 64 lowercase hex digits.
    LookupResult inspect(std::string_view id);
    // GET /containers/json?all=1.
    ListResult list();

    const ClientOptions &options() const { return options_; }

private:
    ClientOptions options_;
    void *curl_ = nullptr;  // CURL*, kept for its open connection
};

}  // namespace vrex::runtime
