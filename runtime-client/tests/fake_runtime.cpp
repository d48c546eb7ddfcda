/*
 * Serves canned HTTP replies on a unix socket so that tests can drive the runtime client. The
 * constructor makes a private scratch directory, binds and listens on a socket inside it, then
 * starts one thread running serve. That thread accepts one connection at a time and hands each to
 * handle before accepting the next, so a Silent or Drip connection holds it until the client
 * leaves. handle copies the settings under the mutex, reads the request head, records the request
 * line and answers in the way the current behaviour asks. Every wait polls in 20 ms steps and
 * checks stop_, so the destructor's stop_ ends the thread in bounded time.
 */
#include "fake_runtime.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vrex::runtime::testing {

namespace {

// Only 200 and 404 have their own reason phrase; any other status, for example 500, is sent as
// "HTTP/1.1 500 Error".
std::string statusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        default: return "Error";
    }
}

// Chunked encoding states each chunk's size in hex, so 65536 gives "10000".
std::string hexSize(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

}  // namespace

FakeRuntime::FakeRuntime(const std::string &parent) {
    // mkdtemp replaces the trailing six X characters in the string's own buffer, so tmpl holds the
    // created directory's name afterwards.
    std::string tmpl = parent + "/vrex-rt-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    socketPath_ = dir_ + "/api.sock";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zero-initialised addr and the copy limit of one byte less than sun_path keep the last
    // byte as the terminator.
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    // When socket fails, listenFd_ < 0 short-circuits before bind and listen are called.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("cannot listen on the fake runtime's socket");
    // The thread starts only after listenFd_ is listening, because serve polls that descriptor
    // from its first iteration.
    thread_ = std::thread([this] { serve(); });
}

FakeRuntime::~FakeRuntime() {
    // stop_ is set before join, and join comes before close, so the thread has stopped polling
    // listenFd_ when it is closed; the socket is unlinked before rmdir because rmdir needs an
    // empty directory.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
    ::rmdir(dir_.c_str());
}

// Takes effect from the next accepted connection, because handle copies these fields once, at its
// start.
void FakeRuntime::set(Behaviour behaviour, int status, std::string body) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
    status_ = status;
    body_ = std::move(body);
}

void FakeRuntime::setRoutes(std::map<std::string, std::string> routes) {
    std::lock_guard lock(mutex_);
    routes_ = std::move(routes);
}

// Returns a copy taken under the lock, because the serving thread writes this string in handle.
std::string FakeRuntime::lastRequestLine() const {
    std::lock_guard lock(mutex_);
    return lastRequestLine_;
}

void FakeRuntime::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 20 ms timeout lets the loop see stop_ even when no client ever connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // handle runs on this thread, so connections are served strictly one after another.
        handle(fd);
        ::close(fd);
    }
}

// Writes everything unless the client goes away or the server is stopping.
bool FakeRuntime::sendAll(int fd, const std::string &data) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE, and
    // MSG_DONTWAIT with the poll keeps each wait to 20 ms. A partial send advances done and loops
    // for the rest.
    std::size_t done = 0;
    while (done < data.size()) {
        if (stop_) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        // A hung-up or failed peer ends the write with false, which Stream and Drip use to stop
        // early.
        if (p.revents & (POLLERR | POLLHUP)) return false;
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void FakeRuntime::handle(int fd) {
    Behaviour behaviour;
    int status;
    std::string body;
    {
        // The settings are copied once, so a set() made during a long Stream or Drip does not
        // change that reply.
        std::lock_guard lock(mutex_);
        behaviour = behaviour_;
        status = status_;
        body = body_;
    }
    if (behaviour == Behaviour::CloseAtOnce) {
        // Counted without reading anything; the caller's close makes the client see the connection
        // drop.
        ++requests_;
        return;
    }
    // Read the request head (no request here has a body).
    std::string head;
    char buf[4096];
    // recv may deliver the head in pieces, so bytes are appended until the blank line ending the
    // head arrives.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (stop_) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // If the peer closes or recv fails before the head is complete, no request is counted.
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // Counted only once a whole head has arrived.
    ++requests_;
    {
        std::lock_guard lock(mutex_);
        lastRequestLine_ = head.substr(0, head.find("\r\n"));
        // "GET <path> HTTP/1.1"
        const std::size_t from = lastRequestLine_.find(' ') + 1, to = lastRequestLine_.rfind(' ');
        // from > 0 means a space was found, because npos + 1 wraps to 0, and to > from needs a
        // second space. For "GET /containers/json?all=1 HTTP/1.1", from is 4 and to is 26, so the
        // path looked up is "/containers/json?all=1".
        if (behaviour == Behaviour::Reply && !routes_.empty() && from > 0 && to > from) {
            const auto route = routes_.find(lastRequestLine_.substr(from, to - from));
            // A routed lookup overrides the status and body that were set: a miss gives 404 with a
            // fixed JSON message.
            status = route == routes_.end() ? 404 : 200;
            body = route == routes_.end() ? std::string("{\"message\":\"no such container\"}") : route->second;
        }
    }
    // Reset for each connection, so bytesSent describes only the latest one.
    sent_ = 0;
    const std::string status_line = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    const std::string common = "Content-Type: application/json\r\nConnection: close\r\n";
    switch (behaviour) {
        case Behaviour::Reply:
            sendAll(fd, status_line + common + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            return;
        case Behaviour::ChunkedReply:
            // The whole body goes as one chunk, followed by the zero-size chunk that ends the
            // body.
            sendAll(fd, status_line + common + "Transfer-Encoding: chunked\r\n\r\n" + hexSize(body.size()) + "\r\n" +
                            body + "\r\n0\r\n\r\n");
            return;
        case Behaviour::Stream: {
            // The one-byte "[" chunk opens the body and is not counted in sent_.
            if (!sendAll(fd, status_line + common + "Transfer-Encoding: chunked\r\n\r\n1\r\n[\r\n")) return;
            const std::string chunk(64 * 1024, ' ');
            const std::string framed = hexSize(chunk.size()) + "\r\n" + chunk + "\r\n";
            // 100 << 20 is 104857600 bytes, which is 1600 chunks of 65536 bytes. The loop ends
            // without a zero-size chunk, so the body is never finished.
            for (std::size_t total = 0; total < (std::size_t{100} << 20); total += chunk.size()) {
                if (!sendAll(fd, framed)) return;
                // sent_ counts payload bytes only, not the framing, and only after the whole chunk
                // was written.
                sent_ += chunk.size();
            }
            return;
        }
        case Behaviour::Silent:
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                // The connection is held until the peer closes, which makes recv return 0 or less,
                // or until stop_ is set.
                if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
            }
            return;
        case Behaviour::Drip: {
            // 100000 bytes are announced, but the loop drips one byte every 20 ms until the client
            // leaves or stop_ is set.
            if (!sendAll(fd, status_line + common + "Content-Length: 100000\r\n\r\n")) return;
            while (!stop_) {
                if (!sendAll(fd, " ")) return;
                ++sent_;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return;
        }
        // Handled and returned from at the top of handle; listed so that the switch covers every
        // enumerator.
        case Behaviour::CloseAtOnce:
            return;
    }
}

}  // namespace vrex::runtime::testing
