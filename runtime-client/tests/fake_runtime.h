// A stand-in for the runtime's API socket: a thread that accepts connections
// on a unix socket in a scratch directory and answers each one as told,
// well or badly.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vrex::runtime::testing {

enum class Behaviour {
    Reply,        // the status and body set, with Content-Length
    ChunkedReply, // the status and body set, chunked (no length announced)
    Stream,       // 200 and an endless chunked body, 64 KiB at a time, up to 100 MiB
    Silent,       // reads the request and never answers
    CloseAtOnce,  // closes the connection as soon as it is accepted
    Drip,         // 200 headers, then one byte of body every 20 ms
};

class FakeRuntime {
public:
    // The socket is made in a new directory under parent: a test of a program
    // that checks the socket's path serves from one under /run in the sandbox.
    explicit FakeRuntime(const std::string &parent = "/tmp");
    ~FakeRuntime();
    FakeRuntime(const FakeRuntime &) = delete;
    FakeRuntime &operator=(const FakeRuntime &) = delete;

    void set(Behaviour behaviour, int status = 200, std::string body = {});
    // With Reply: a request for one of these paths ("/containers/<id>/json",
    // "/containers/json?all=1") is answered 200 with its body, any other 404.
    // Empty (the default): every request gets the status and body set.
    void setRoutes(std::map<std::string, std::string> routes);
    const std::string &socketPath() const { return socketPath_; }
    int requests() const { return requests_.load(); }
    std::string lastRequestLine() const;
    // Bytes of body written to the client by the last Stream or Drip.
    std::size_t bytesSent() const { return sent_.load(); }

private:
    void serve();
    void handle(int fd);
    bool sendAll(int fd, const std::string &data);

    std::string dir_, socketPath_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<std::size_t> sent_{0};
    mutable std::mutex mutex_;
    Behaviour behaviour_ = Behaviour::Reply;
    int status_ = 200;
    std::string body_;
    std::map<std::string, std::string> routes_;
    std::string lastRequestLine_;
    std::thread thread_;
};

}  // namespace vrex::runtime::testing
