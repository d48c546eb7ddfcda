#include "sysutil/lock_file.h"

#include <fcntl.h>
#include <dirent.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include "sysutil/atomic_file.h"
#include "sysutil/io.h"
#include "sysutil/path.h"

namespace vrex::sys {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// /proc/locks is read up to this size; a holder listed beyond it stays unnamed.
constexpr size_t kMaxProcLocksBytes = 1024 * 1024;
// At most this many holders listed for the file are looked at, and this many
// descriptors of each.
constexpr size_t kMaxHolders = 16;
constexpr size_t kMaxDescriptorsLooked = 1 << 16;
// A lock taken on a file the name no longer leads to is let go and taken
// again, this many times at most; a fresh file is put in place in at most
// this many exchanges.
constexpr int kMaxRounds = 8;
constexpr int kMaxExchanges = 8;
constexpr int kCreateAttempts = 16;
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

// "MAJOR:MINOR:INODE", the first two in hexadecimal: whether it names the
// inode, and whether on the device as well.
bool sameInode(std::string_view word, ino_t inode, dev_t device, bool *sameDevice) {
    size_t first = word.find(':');
    size_t second = first == std::string_view::npos ? first : word.find(':', first + 1);
    if (second == std::string_view::npos)
        return false;
    unsigned high = 0, low = 0;
    unsigned long long ino = 0;
    if (!parseNumber(word.substr(0, first), high, 16) ||
        !parseNumber(word.substr(first + 1, second - first - 1), low, 16) ||
        !parseNumber(word.substr(second + 1), ino, 10) || ino != inode)
        return false;
    *sameDevice = high == major(device) && low == minor(device);
    return true;
}

// One line of /proc/locks: "<n>: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<ino> 0 EOF".
pid_t holderInLine(std::string_view line, dev_t device, ino_t inode, bool *sameDevice) {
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
    return sameInode(nextWord(line, at), inode, device, sameDevice) ? static_cast<pid_t>(pid) : 0;
}

// Whether process `pid` has the file open now: one of its descriptors leads
// to it. False when its descriptors cannot be looked at (it has ended, or
// this process may not look).
bool hasFileOpen(pid_t pid, dev_t device, ino_t inode) {
    UniqueDir fds(::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()));
    if (!fds)
        return false;
    size_t looked = 0;
    while (const struct dirent *entry = ::readdir(fds.get())) {
        if (entry->d_name[0] == '.')
            continue;
        if (++looked > kMaxDescriptorsLooked)
            break;
        struct stat st {};
        // stat follows the descriptor's link to the open file itself.
        if (::fstatat(::dirfd(fds.get()), entry->d_name, &st, 0) == 0 && st.st_dev == device && st.st_ino == inode)
            return true;
    }
    return false;
}

}  // namespace

pid_t flockHolderOf(int fd) {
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
    for (pid_t pid : flockHoldersIn(text, st.st_dev, st.st_ino))
        if (hasFileOpen(pid, st.st_dev, st.st_ino))
            return pid;
    return 0;
}

namespace {

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Open to group or others: someone else may hold a descriptor of it already.
bool openToOthers(mode_t mode) { return (mode & 077) != 0; }

}  // namespace

FreshLockFile replaceOpenLockFile(int dirFd, const std::string &name) {
    FreshLockFile out;
    const auto fail = [&out](FreshStep step, int err) {
        out.fd.reset();
        out.failed = step;
        out.err = err;
        return std::move(out);
    };
    UniqueFd fresh;
    for (int attempt = 0; attempt < kCreateAttempts && !fresh; ++attempt) {
        out.temp = temporaryNameOf(name);
        fresh.reset(
            ::openat(dirFd, out.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fresh && errno != EEXIST)
            break;
    }
    if (!fresh)
        return fail(FreshStep::Create, errno);
    const char *temp = out.temp.c_str();
    struct stat own {};
    if (::fchmod(fresh.get(), 0600) != 0 || ::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::fstat(fresh.get(), &own) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, temp, 0);
        return fail(FreshStep::Prepare, err);
    }
    // The file under the temporary name: ours until the first exchange.
    bool oursInTemp = true;
    for (int exchange = 0; exchange < kMaxExchanges; ++exchange) {
        if (::renameat2(dirFd, temp, dirFd, name.c_str(), RENAME_EXCHANGE) != 0) {
            const int failed = errno;
            // The name is gone (removed by another process): whatever is
            // under the temporary name takes it, unless something else did.
            if (failed == ENOENT && ::renameat2(dirFd, temp, dirFd, name.c_str(), RENAME_NOREPLACE) == 0) {
                if (!oursInTemp)
                    return fail(FreshStep::Again, 0);
                out.fd = std::move(fresh);
                return out;
            }
            if (failed == ENOENT && errno == EEXIST)
                continue;
            // A file system that cannot exchange: a plain rename, and the
            // check after locking is what keeps two holders apart.
            if (failed == EINVAL && oursInTemp && ::renameat(dirFd, temp, dirFd, name.c_str()) == 0) {
                out.fd = std::move(fresh);
                return out;
            }
            if (oursInTemp)
                ::unlinkat(dirFd, temp, 0);
            return fail(FreshStep::Exchange, failed);
        }
        struct stat back {};
        if (::fstatat(dirFd, temp, &back, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(FreshStep::Examine, errno);
        oursInTemp = sameFile(back, own);
        if (oursInTemp) {
            // What this process took is back in its place.
            ::unlinkat(dirFd, temp, 0);
            return fail(FreshStep::Again, 0);
        }
        if (S_ISREG(back.st_mode) && back.st_uid == ::geteuid() && openToOthers(back.st_mode)) {
            ::unlinkat(dirFd, temp, 0);
            out.fd = std::move(fresh);
            return out;
        }
    }
    return fail(FreshStep::KeptChanging, EAGAIN);
}

namespace {

// Takes the flock `operation` (LOCK_EX or LOCK_SH) on fd within `wait`.
int lockWithin(int fd, milliseconds wait, int operation, const SteadyTime &time) {
    const steady_clock::time_point deadline = time.now() + wait;
    milliseconds pause{1};
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        const steady_clock::time_point now = time.now();
        if (now >= deadline)
            return ETIMEDOUT;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace

int lockExclusiveWithin(int fd, milliseconds wait, const SteadyTime &time) {
    return lockWithin(fd, wait, LOCK_EX, time);
}

int lockSharedWithin(int fd, milliseconds wait, const SteadyTime &time) { return lockWithin(fd, wait, LOCK_SH, time); }

std::vector<pid_t> flockHoldersIn(std::string_view procLocks, dev_t device, ino_t inode) {
    std::vector<pid_t> onDevice, elsewhere;
    while (!procLocks.empty() && onDevice.size() + elsewhere.size() < kMaxHolders) {
        size_t end = procLocks.find('\n');
        std::string_view line = procLocks.substr(0, end);
        procLocks.remove_prefix(end == std::string_view::npos ? procLocks.size() : end + 1);
        bool sameDevice = false;
        if (pid_t pid = holderInLine(line, device, inode, &sameDevice))
            (sameDevice ? onDevice : elsewhere).push_back(pid);
    }
    onDevice.insert(onDevice.end(), elsewhere.begin(), elsewhere.end());
    return onDevice;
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

    LockResult result;
    const auto fail = [&result](LockStep step, int err) {
        result.failed = step;
        result.err = err;
        return result;
    };
    const SteadyTime &time = options.time != nullptr ? *options.time : realSteadyTime();
    const steady_clock::time_point deadline = time.now() + options.wait;
    for (int round = 0; round < kMaxRounds; ++round) {
        // Non-blocking, so that a FIFO planted at the path cannot hold the open.
        UniqueFd fd(::openat(dirFd.get(), name.c_str(),
                             O_RDWR | (options.create ? O_CREAT : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!fd && errno == ENOENT && !options.create)
            return fail(LockStep::MissingFile, errno);
        if (!fd)
            return errno == ELOOP ? fail(LockStep::UnsafeFile, 0) : fail(LockStep::Open, errno);
        if (::fstat(fd.get(), &st) != 0)
            return fail(LockStep::Open, errno);
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            return fail(LockStep::UnsafeFile, 0);
        const mode_t mode = st.st_mode & 07777;
        if (openToOthers(mode)) {
            FreshLockFile fresh = replaceOpenLockFile(dirFd.get(), name);
            if (fresh.failed == FreshStep::Again)
                continue;
            if (!fresh.fd)
                return fail(LockStep::Replace, fresh.err);
            fd = std::move(fresh.fd);
            result.replacedFrom = mode;
        } else {
            // 0600 whatever the umask took away when it was made.
            if (mode != 0600 && ::fchmod(fd.get(), 0600) != 0)
                return fail(LockStep::Tighten, errno);
            const auto left = std::max(steady_clock::duration::zero(), deadline - time.now());
            if (int err = lockWithin(fd.get(), std::chrono::ceil<milliseconds>(left),
                                     options.shared ? LOCK_SH : LOCK_EX, time);
                err != 0) {
                if (err != ETIMEDOUT)
                    return fail(LockStep::Lock, err);
                result.waited = options.wait;
                result.holder = flockHolderOf(fd.get());
                return fail(LockStep::TimedOut, 0);
            }
        }
        // The lock is ours only if the name still leads to the file locked:
        // another process may have put a fresh file in the place of the one
        // opened here, and holds that one.
        struct stat named {};
        if (::fstat(fd.get(), &st) == 0 && ::fstatat(dirFd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(st, named)) {
            fd_ = std::move(fd);
            return result;
        }
    }
    return fail(LockStep::Unsettled, 0);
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
    case LockStep::MissingFile:
    case LockStep::Open:
        return "open " + path + ": " + errorText(result.err);
    case LockStep::UnsafeFile:
        return path + " is not a regular file of this user closed to others (mode 0600)";
    case LockStep::Tighten:
        return "fchmod " + path + " to 0600: " + errorText(result.err);
    case LockStep::Replace:
        return "replacing " + path + ", which was open to other users, by a fresh file: " + errorText(result.err);
    case LockStep::Unsettled:
        return path + " was replaced by another process each time it was locked; gave up after " +
               std::to_string(kMaxRounds) + " tries";
    case LockStep::Lock:
        return "flock " + path + ": " + errorText(result.err);
    case LockStep::TimedOut:
        return "gave up after " + seconds(result.waited) + " s waiting for the lock " + path +
               (result.holder > 0 ? " held by process " + std::to_string(result.holder)
                                  : std::string("; no holder could be identified"));
    }
    return {};
}

std::string lockWarningText(const std::string &path, const LockResult &result) {
    if (result.replacedFrom == 0)
        return {};
    return "the lock file " + path + " had mode " + octal(result.replacedFrom) +
           ", open to other users; replaced by a fresh file with mode 0600";
}

}  // namespace vrex::sys
