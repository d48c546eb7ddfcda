/*
 * Holds the daemon's system helpers: random numbers, host names, error text, a complete writev of
 * up to eight parts, a bounded read, path handling, and temporary files. Temporary names carry the
 * writer's pid, so removeStaleTemporaries deletes only those whose process is gone. openOwnFile
 * opens or creates a file, sets a new file's exact mode, and checks an existing one against its
 * path. An existing file that others may write is then tightened or refused.
 */
#include "base/sys_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vrex {

namespace {

constexpr std::string_view kTemporaryTag = ".tmp.";
constexpr std::size_t kRandomDigits = 8;
// replaceFileIn's temporary names (sysutil/atomic_file.h).
constexpr std::size_t kSharedRandomDigits = 16;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Signal 0 only checks the process. EPERM means it exists under another user, so it counts as
// running.
bool processRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::uint32_t randomNumber() {
    std::uint32_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
        return value;
    // No entropy yet (early boot): the name only has to differ from those
    // of earlier attempts, which the clock sees to.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_nsec) ^ static_cast<std::uint32_t>(now.tv_sec * 2654435761u);
}

std::string hostName() {
    char name[256] = {};
    // One byte is kept back, so the zeroed buffer stays terminated even if the name is cut short.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string errorText(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in buf; it is copied into the
    // string before buf goes away.
    return strerror_r(err, buf, sizeof buf);
}

namespace {

// The one write-all loop of the daemon.
bool writeParts(int fd, std::initializer_list<std::string_view> parts, std::size_t *written) {
    constexpr std::size_t kMaxParts = 8;
    iovec vec[kMaxParts];
    std::size_t count = 0;
    std::size_t done = 0;
    if (written)
        *written = 0;
    // Once eight non-empty parts are in, any further part, even an empty one, fails with EINVAL
    // before anything is written. With no non-empty part, nothing is written and the call
    // succeeds.
    for (std::string_view part : parts) {
        if (count == kMaxParts) {
            errno = EINVAL;
            return false;
        }
        if (!part.empty())
            vec[count++] = {const_cast<char *>(part.data()), part.size()};
    }
    for (iovec *next = vec; count > 0;) {
        ssize_t n = ::writev(fd, next, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Without this check, a write of zero bytes would repeat forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
        if (written)
            *written = done;
        // Skips what was written: whole parts, then the start of one.
        auto left = static_cast<std::size_t>(n);
        // Example: for parts "ab" and "cde" with n = 3, the first part is skipped (left 1) and the
        // second is cut to "de".
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

bool writeAll(int fd, std::string_view text, std::size_t *written) { return writeParts(fd, {text}, written); }

bool writeAllParts(int fd, std::initializer_list<std::string_view> parts) { return writeParts(fd, parts, nullptr); }

bool readUpTo(int fd, std::size_t limit, std::string *text) {
    char buf[65536];
    // Reads up to limit + 1 bytes and appends them to *text without clearing it. With limit 10, a
    // longer source adds exactly 11 bytes, which tells the caller it is over the limit. On a read
    // error it returns false and keeps what was read.
    std::size_t left = limit + 1;
    while (left > 0) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        text->append(buf, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<FileId> fileIdOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string resolvedPath(const std::string &path) {
    auto resolve = [](const std::string &name, std::string *out) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(name.c_str(), nullptr), &std::free);
        if (real)
            *out = real.get();
        return real != nullptr;
    };
    std::string out;
    // A path that does not exist resolves through its directory: /a/b.log, with /a a link to /c,
    // gives /c/b.log. When the directory fails too, the path comes back as given.
    if (resolve(path, &out))
        return out;
    std::string dir;
    if (!resolve(directoryOf(path), &dir))
        return path;
    return (dir == "/" ? dir : dir + "/") + baseNameOf(path);
}

// Examples: a.txt gives ".", /a gives "/", and /x/y gives /x.
std::string directoryOf(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Example: base state, pid 1234 and random 0xbeef give .state.tmp.1234.0000beef.
std::string temporaryName(std::string_view base, pid_t pid, std::uint32_t random) {
    char digits[kRandomDigits + 1];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random));
    std::string name = ".";
    name.append(base).append(kTemporaryTag).append(std::to_string(pid)).append(".").append(digits);
    return name;
}

// Also accepts 16 hex digits, the form replaceFileIn uses. Checks run in this order: the prefix, a
// pid of 1 to 10 digits with no leading zero, a suffix of exactly 8 or 16 lower-case hex digits,
// then the pid no higher than INT32_MAX.
bool isTemporaryName(std::string_view name, std::string_view base, pid_t *pid) {
    if (name.size() < 1 + base.size() + kTemporaryTag.size() || name[0] != '.' || name.substr(1, base.size()) != base ||
        name.substr(1 + base.size(), kTemporaryTag.size()) != kTemporaryTag)
        return false;
    name.remove_prefix(1 + base.size() + kTemporaryTag.size());
    // <pid>.<8 hex digits>: a pid is 1 to 10 digits without a leading zero.
    auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 10 || name[0] == '0' ||
        (name.size() != dot + 1 + kRandomDigits && name.size() != dot + 1 + kSharedRandomDigits))
        return false;
    std::uint64_t value = 0;
    for (char c : name.substr(0, dot)) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    for (char c : name.substr(dot + 1))
        if (!isLowerHex(c))
            return false;
    if (value > static_cast<std::uint64_t>(INT32_MAX))
        return false;
    if (pid)
        *pid = static_cast<pid_t>(value);
    return true;
}

bool replaceFile(const std::string &path, std::string_view content, mode_t mode, std::string *error) {
    UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        *error = "cannot open the directory of " + path + ": " + errorText(errno);
        return false;
    }
    return sys::replaceFileIn(dir.get(), path, content, mode, error);
}

std::vector<std::string> removeStaleTemporaries(const std::string &path) {
    std::vector<std::string> removed;
    UniqueDir dir(::opendir(directoryOf(path).c_str()));
    if (!dir)
        return removed;
    const std::string base = baseNameOf(path);
    const int dirFd = ::dirfd(dir.get());
    while (const dirent *entry = ::readdir(dir.get())) {
        pid_t writer = 0;
        // Temporaries of this process and of running ones are kept, including a stale one whose
        // pid another process now has.
        if (!isTemporaryName(entry->d_name, base, &writer) || writer == ::getpid() || processRuns(writer))
            continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW keeps a link from being judged by its target, so only regular files
        // go.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0)
            removed.emplace_back(entry->d_name);
    }
    return removed;
}

UniqueFd openOwnFile(const std::string &path, const OwnFileRules &rules, std::string *warning, std::string *error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer.
    const int flags = rules.flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    UniqueFd fd;
    bool created = false;
    // Two rounds: the file may appear, or go, between the two opens.
    for (int round = 0; round < 2 && !fd; ++round) {
        fd.reset(::open(path.c_str(), flags));
        if (fd || errno != ENOENT || !rules.create)
            break;
        // If the file appeared since the first open, O_EXCL fails with EEXIST, and the loop opens
        // it again as existing.
        fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, rules.mode));
        created = fd.valid();
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd) {
        const int err = errno;
        *error = "cannot open " + path + ": " + errorText(err);
        // errno is restored, because openLogFile tests it for ENOENT.
        errno = err;
        return fd;
    }
    // Reads and writes wait again; only the open had to not wait.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *error = "cannot examine " + path + ": " + errorText(errno);
        return UniqueFd();
    }
    if (created) {
        // The umask took bits away: the mode is the code's, not the caller's.
        if ((st.st_mode & 07777) != rules.mode && ::fchmod(fd.get(), rules.mode) != 0) {
            *error = "cannot set the mode of " + path + ": " + errorText(errno);
            return UniqueFd();
        }
        return fd;
    }
    struct stat link {};
    // The file counts as linked if the path is a symbolic link, if lstat fails, or if the path no
    // longer names the open file's device and inode.
    const bool linked = ::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode) || link.st_ino != st.st_ino ||
                        link.st_dev != st.st_dev;
    const bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !linked;
    const mode_t extra = st.st_mode & rules.forbidden;
    // A refusal sets EPERM, and its message starts with "refusing ", which openLogFile looks for.
    if ((rules.strict || extra) && !ours) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "refusing " + path + ": " +
                 (linked                     ? std::string("it is a symbolic link")
                  : !S_ISREG(st.st_mode)     ? std::string("it is not a regular file")
                  : st.st_uid != ::geteuid() ? "it belongs to user " + std::to_string(st.st_uid)
                                             : std::string("it cannot be examined")) +
                 (extra ? std::string(" and its mode ") + mode + " lets others in" : std::string());
        errno = EPERM;
        return UniqueFd();
    }
    if (extra) {
        // Example: mode 0666 with forbidden 022 is made 0644, and *warning names both modes.
        const mode_t tight = st.st_mode & 07777 & ~rules.forbidden;
        if (::fchmod(fd.get(), tight) != 0) {
            *error = "cannot tighten the mode of " + path + ": " + errorText(errno);
            return UniqueFd();
        }
        char text[64];
        std::snprintf(text, sizeof text, " was mode %04o, open to others; made %04o",
                      static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(tight));
        *warning = path + text;
    }
    return fd;
}

bool isThisProgram(pid_t pid) {
    if (!processRuns(pid))
        return false;
    // stat follows the exe links, so equal ids mean the same executable. A link that cannot be
    // read gives false.
    auto self = fileIdOf("/proc/self/exe");
    auto other = fileIdOf("/proc/" + std::to_string(pid) + "/exe");
    return self && other && *self == *other;
}

}  // namespace vrex
