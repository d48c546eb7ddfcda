// The walk of a socket path from "/" with openat(O_NOFOLLOW), checking each
// directory's owner and mode, then the socket's own.
#include "runtime_client/socket_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "sysutil/text.h"

namespace vrex::runtime {

namespace {

// The largest path a sockaddr_un holds with its terminating NUL.
constexpr std::size_t kMaxSocketPath = 107;

// Owns one descriptor, closing it on reset or destruction; copying is deleted so two owners never
// close the same one, and a negative value means none is held.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string quoted(std::string_view text) { return "\"" + sys::escaped(text) + "\""; }

// Returns the first fault found, or an empty string when the directory is owned by root and
// writable by neither group nor others.
std::string checkDirectory(const struct stat &st, const std::string &shown) {
    if (S_ISLNK(st.st_mode)) return shown + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return shown + " is not a directory";
    if (st.st_uid != 0) return shown + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return shown + " may be written by group or others";
    return {};
}

}  // namespace

// Returns an empty string when the path passes, else the reason; the text checks run before any
// system call.
std::string checkSocketPath(const std::string &path) {
    const std::string shownPath = quoted(path);
    if (path.empty() || path[0] != '/') return "socket path " + shownPath + " is not absolute";
    if (path.size() > kMaxSocketPath) return "socket path " + shownPath + " is longer than 107 bytes";
    if (path.find('\0') != std::string::npos) return "socket path " + shownPath + " holds a NUL byte";

    // Splits on "/" and drops empty parts, so "/run//x.sock" gives "run" and "x.sock".
    std::vector<std::string> parts;
    for (std::size_t pos = 1; pos <= path.size();) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    // The path "/" alone, or one of only slashes, splits to nothing.
    if (parts.empty()) return "socket path " + shownPath + " names no socket";
    for (const auto &p : parts)
        if (p == "." || p == "..") return "socket path " + shownPath + " holds \".\" or \"..\"";
    // A trailing slash leaves no empty part after splitting, so it is refused here.
    if (path.back() == '/') return "socket path " + shownPath + " ends in \"/\"";

    // Each later step is taken relative to the directory already checked, never by path from "/"
    // again.
    Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::string("cannot open \"/\": ") + std::strerror(errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return std::string("cannot stat \"/\": ") + std::strerror(errno);
    if (auto why = checkDirectory(st, "directory \"/\""); !why.empty()) return why;

    std::string walked;
    // Every part but the last must be a directory; walked grows to name it in messages, e.g.
    // "/run" then "/run/containerd".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        walked += "/" + parts[i];
        const std::string shown = "directory " + quoted(walked);
        // Look first, to say what is wrong; then open without following a
        // link and look again at what was opened, which is what counts.
        if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return "cannot reach " + shown + ": " + std::strerror(errno);
        if (auto why = checkDirectory(st, shown); !why.empty()) return why;
        int next = ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return "cannot open " + shown + ": " + std::strerror(errno);
        // Closes the parent, so one descriptor is held between steps.
        dir.reset(next);
        if (::fstat(dir.get(), &st) != 0) return "cannot stat " + shown + ": " + std::strerror(errno);
        if (auto why = checkDirectory(st, shown); !why.empty()) return why;
    }

    // The socket itself is looked at without following a link and is never opened.
    if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "cannot reach socket " + shownPath + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "socket " + shownPath + " is a symbolic link";
    if (!S_ISSOCK(st.st_mode)) return "socket path " + shownPath + " is not a socket";
    if (st.st_uid != 0) return "socket " + shownPath + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
    // Unlike a directory, the socket may be writable by its group; only write by others is
    // refused.
    if (st.st_mode & S_IWOTH) return "socket " + shownPath + " may be written by others";
    return {};
}

}  // namespace vrex::runtime
