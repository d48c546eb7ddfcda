#include "sysutil/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include "sysutil/io.h"
#include "sysutil/path.h"

namespace vrex::sys {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// /proc/locks is read up to this size; a holder listed beyond it stays unnamed.
constexpr size_t kMaxProcLocksBytes = 1024 * 1024;
// The pause between tries starts short, so that an uncontended lock or a
// brief holder costs little, and grows to this.
constexpr milliseconds kLongestPause{20};

// Owned by the effective user, and nobody else may write in it.
bool safeDirectory(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string seconds(milliseconds wait) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

// The next space-separated word of `text` from `at`, or "" at its end.
std::string_view nextWord(std::string_view text, size_t &at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
    size_t start = at;
    while (at < text.size() && text[at] != ' ')
        ++at;
    return text.substr(start, at - start);
}

template <typename T>
bool parseNumber(std::string_view word, T &value, int base) {
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    return ec == std::errc() && end == word.data() + word.size() && !word.empty();
}

// "MAJOR:MINOR:INODE", the first two in hexadecimal.
bool sameFile(std::string_view word, dev_t device, ino_t inode) {
    size_t first = word.find(':');
    size_t second = first == std::string_view::npos ? first : word.find(':', first + 1);
    if (second == std::string_view::npos)
        return false;
    unsigned high = 0, low = 0;
    unsigned long long ino = 0;
    return parseNumber(word.substr(0, first), high, 16) &&
           parseNumber(word.substr(first + 1, second - first - 1), low, 16) &&
           parseNumber(word.substr(second + 1), ino, 10) && high == major(device) && low == minor(device) &&
           ino == inode;
}

// One line of /proc/locks: "<n>: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<ino> 0 EOF".
pid_t holderInLine(std::string_view line, dev_t device, ino_t inode) {
    size_t at = 0;
    std::string_view word = nextWord(line, at);  // "<n>:"
    if (word.empty() || word.back() != ':')
        return 0;
    if (nextWord(line, at) != "FLOCK")
        return 0;              // a waiter ("->"), or a lock of another kind
    (void)nextWord(line, at);  // ADVISORY
    (void)nextWord(line, at);  // WRITE or READ
    // As the kernel writes it: decimal, no sign, no leading zero.
    std::string_view number = nextWord(line, at);
    int pid = 0;
    if (number.starts_with('0') || !parseNumber(number, pid, 10) || pid <= 0)
        return 0;
    return sameFile(nextWord(line, at), device, inode) ? static_cast<pid_t>(pid) : 0;
}

// The holder of the flock on the file open at fd, when /proc/locks names it.
pid_t holderOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    UniqueFd locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!locks)
        return 0;
    std::string text;
    char buffer[16384];
    while (text.size() < kMaxProcLocksBytes) {
        ssize_t n = readOnce(locks.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return flockHolderIn(text, st.st_dev, st.st_ino);
}

}  // namespace

int lockExclusiveWithin(int fd, milliseconds wait) {
    const steady_clock::time_point deadline = steady_clock::now() + wait;
    milliseconds pause{1};
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        const steady_clock::time_point now = steady_clock::now();
        if (now >= deadline)
            return ETIMEDOUT;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

pid_t flockHolderIn(std::string_view procLocks, dev_t device, ino_t inode) {
    while (!procLocks.empty()) {
        size_t end = procLocks.find('\n');
        std::string_view line = procLocks.substr(0, end);
        procLocks.remove_prefix(end == std::string_view::npos ? procLocks.size() : end + 1);
        if (pid_t pid = holderInLine(line, device, inode))
            return pid;
    }
    return 0;
}

LockResult FileLock::acquire(const std::string &path, const LockOptions &options) {
    fd_.reset();
    const std::string dir = directoryOf(path);
    const std::string name(baseNameOf(path));
    const bool made = options.makeDirectory && ::mkdir(dir.c_str(), 0700) == 0;
    if (options.makeDirectory && !made && errno != EEXIST)
        return {LockStep::CreateDirectory, errno};
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd)
        return {errno == ENOENT && !options.makeDirectory ? LockStep::MissingDirectory : LockStep::OpenDirectory,
                errno};
    struct stat st {};
    // A directory made here has the mode of the code, not one the umask cut.
    if ((made && ::fchmod(dirFd.get(), 0700) != 0) || ::fstat(dirFd.get(), &st) != 0)
        return {LockStep::OpenDirectory, errno};
    if (!safeDirectory(st))
        return {LockStep::UnsafeDirectory, 0};

    // Non-blocking, so that a FIFO planted at the path cannot hold the open.
    UniqueFd fd(::openat(dirFd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd)
        return {errno == ELOOP ? LockStep::UnsafeFile : LockStep::Open, errno == ELOOP ? 0 : errno};
    if (::fstat(fd.get(), &st) != 0)
        return {LockStep::Open, errno};
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return {LockStep::UnsafeFile, 0};
    LockResult result;
    // 0600 whatever the umask took away when it was made; one that was open
    // to others is reported.
    const mode_t mode = st.st_mode & 07777;
    if (mode != 0600) {
        if (::fchmod(fd.get(), 0600) != 0)
            return {LockStep::Tighten, errno};
        if ((mode & ~mode_t{0600}) != 0)
            result.tightenedFrom = mode;
    }
    if (int err = lockExclusiveWithin(fd.get(), options.wait); err != 0) {
        result.failed = err == ETIMEDOUT ? LockStep::TimedOut : LockStep::Lock;
        result.err = err == ETIMEDOUT ? 0 : err;
        result.waited = options.wait;
        if (err == ETIMEDOUT)
            result.holder = holderOf(fd.get());
        return result;
    }
    fd_ = std::move(fd);
    return result;
}

std::string lockFailureText(const std::string &path, const LockResult &result) {
    const std::string dir = directoryOf(path);
    switch (result.failed) {
    case LockStep::None:
        break;
    case LockStep::MissingDirectory:
    case LockStep::OpenDirectory:
        return "open " + dir + ": " + errorText(result.err);
    case LockStep::CreateDirectory:
        return "mkdir " + dir + ": " + errorText(result.err);
    case LockStep::UnsafeDirectory:
        return dir + " is not a directory owned by this user and closed to writes by others";
    case LockStep::Open:
        return "open " + path + ": " + errorText(result.err);
    case LockStep::UnsafeFile:
        return path + " is not a regular file of this user closed to others (mode 0600)";
    case LockStep::Tighten:
        return "fchmod " + path + " to 0600: " + errorText(result.err);
    case LockStep::Lock:
        return "flock " + path + ": " + errorText(result.err);
    case LockStep::TimedOut:
        return "gave up after " + seconds(result.waited) + " s waiting for the lock " + path +
               (result.holder > 0 ? " held by process " + std::to_string(result.holder) : std::string());
    }
    return {};
}

std::string lockWarningText(const std::string &path, const LockResult &result) {
    if (result.tightenedFrom == 0)
        return {};
    return "the lock file " + path + " had mode " + octal(result.tightenedFrom) +
           ", open to other users; narrowed to 0600";
}

}  // namespace vrex::sys
