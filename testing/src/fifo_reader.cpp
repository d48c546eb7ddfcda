#include "fifo_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vrex::testing {

std::vector<std::string> readFifoSessionWithin(const std::string &path, std::chrono::milliseconds wait) {
    std::vector<std::string> reads;
    // Opened without blocking, so that a writer that never comes (the code
    // under test refused before its write) ends the wait at its bound rather
    // than hanging the test.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return reads;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // Readable, or hung up once a writer came and went.
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            reads.emplace_back(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        break;  // the writer closed, and everything it wrote was read
    }
    ::close(fd);
    return reads;
}

std::vector<std::string> readFifoSession(const std::string &path) {
    return readFifoSessionWithin(path, std::chrono::seconds(120));
}

FifoReader::FifoReader(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0)
        thread_ = std::thread([this] { loop(); });
}

FifoReader::~FifoReader() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<std::string> FifoReader::chunks() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    return chunks_;
}

void FifoReader::loop() {
    char buf[65536];
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, 50);
        if (n > 0) {
            ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got > 0)
                chunks_.emplace_back(buf, static_cast<size_t>(got));
        } else if (stop_) {
            return;
        }
    }
}

}  // namespace vrex::testing
