#include "program/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <thread>

namespace vrex {

namespace {

// A lock taken on a file the name no longer leads to is let go and taken
// again, this many times at most; a fresh file is put in place in at most
// this many exchanges.
constexpr int kMaxRounds = 8;
constexpr int kMaxExchanges = 8;
constexpr int kCreateAttempts = 16;
// At most this many descriptors of a named holder are looked at.
constexpr std::size_t kMaxDescriptorsLooked = 1 << 16;

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Open to group or others: someone else may hold a descriptor of it already.
bool openToOthers(mode_t mode) { return (mode & 077) != 0; }

// The id in the lock file; 0 when it holds none (yet).
pid_t idIn(int fd) {
    char text[32];
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    long value = 0;
    auto [end, ec] = std::from_chars(text, text + n, value);
    if (ec != std::errc() || end == text || (end != text + n && *end != '\n') || value <= 0 || value > INT32_MAX)
        return 0;
    return static_cast<pid_t>(value);
}

// Whether process `pid` has the file open now: one of its descriptors leads
// to it. False when its descriptors cannot be looked at (it has ended, or
// this process may not look, as under the service's hardening).
bool hasFileOpen(pid_t pid, const struct stat &file) {
    UniqueDir fds(::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()));
    if (!fds)
        return false;
    std::size_t looked = 0;
    while (const dirent *entry = ::readdir(fds.get())) {
        if (entry->d_name[0] == '.')
            continue;
        if (++looked > kMaxDescriptorsLooked)
            break;
        struct stat st {};
        // stat follows the descriptor's link to the open file itself.
        if (::fstatat(::dirfd(fds.get()), entry->d_name, &st, 0) == 0 && sameFile(st, file))
            return true;
    }
    return false;
}

// The holder writes its id right after taking the lock: waits a second at
// most for it. The id counts only when that process is alive, runs this
// program and has the lock file open now: a dead daemon's id left in the
// file, or one a process that has let go of it wrote, names nobody.
pid_t holderOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    for (int tries = 0; tries < 50; ++tries) {
        if (pid_t id = idIn(fd); id != 0)
            return isThisProgram(id) && hasFileOpen(id, st) ? id : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Whoever can write the directory can put a file of their own at the lock's
// name, or take ours away.
bool checkDirectory(const std::string &path, std::string *error) {
    std::string why;
    if (openTrustedDirectory(directoryOf(path), &why))
        return true;
    *error = "refusing the lock file " + path + ": " + why;
    return false;
}

bool tryLock(int fd, int how, std::string *error, const std::string &path) {
    while (::flock(fd, how | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            *error = "cannot lock " + path + ": " + errorText(errno);
        return false;
    }
    return true;
}

// Puts a fresh 0600 file in the place of the lock file at path, found open
// to others. The fresh file is locked before it takes the name, so that
// nobody who opens it there can count it as theirs before this process does.
//
// The swap is one atomic exchange, and what it brings back is looked at
// before anything is thrown away: a file open to others is removed; anything
// else (a fresh lock file another process put there a moment earlier, which
// it may hold) goes back by a second exchange, and the caller starts again.
// Returns the locked fresh file, now at path; or no descriptor, with *error
// set on a failure and left empty when the caller is to start again.
UniqueFd replaceOpenFile(const std::string &path, std::string *error) {
    const std::string dir = directoryOf(path), base = baseNameOf(path);
    std::string temp;
    UniqueFd fresh;
    for (int attempt = 0; attempt < kCreateAttempts && !fresh; ++attempt) {
        temp = dir + "/" + temporaryName(base, ::getpid(), randomNumber());
        fresh.reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fresh && errno != EEXIST)
            break;
    }
    if (!fresh) {
        *error = "cannot create a fresh lock file beside " + path + ": " + errorText(errno);
        return {};
    }
    struct stat own {};
    if (::fchmod(fresh.get(), 0600) != 0 || ::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::fstat(fresh.get(), &own) != 0) {
        *error = "cannot prepare the fresh lock file " + temp + ": " + errorText(errno);
        ::unlink(temp.c_str());
        return {};
    }
    // The file under the temporary name: ours until the first exchange.
    bool oursInTemp = true;
    for (int exchange = 0; exchange < kMaxExchanges; ++exchange) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
            const int failed = errno;
            // The name is gone (removed by another process): whatever is
            // under the temporary name takes it, unless something else did.
            if (failed == ENOENT && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
                return oursInTemp ? std::move(fresh) : UniqueFd();
            if (failed == ENOENT && errno == EEXIST)
                continue;
            // A file system that cannot exchange: a plain rename, and the
            // check after locking is what keeps two holders apart.
            if (failed == EINVAL && oursInTemp && ::rename(temp.c_str(), path.c_str()) == 0)
                return fresh;
            *error = "cannot put a fresh lock file in the place of " + path + ": " + errorText(failed);
            if (oursInTemp)
                ::unlink(temp.c_str());
            return {};
        }
        struct stat back {};
        if (::lstat(temp.c_str(), &back) != 0) {
            *error = "cannot examine " + temp + ": " + errorText(errno);
            return {};
        }
        oursInTemp = sameFile(back, own);
        if (oursInTemp) {
            // What this process took is back in its place.
            ::unlink(temp.c_str());
            return {};
        }
        if (S_ISREG(back.st_mode) && back.st_uid == ::geteuid() && openToOthers(back.st_mode)) {
            ::unlink(temp.c_str());
            return fresh;
        }
    }
    *error = "cannot put a fresh lock file in the place of " + path + ": it kept changing";
    return {};
}

}  // namespace

std::string instanceLockPath(const std::string &outputLog) { return outputLog + ".lock"; }

InstanceLock::Result InstanceLock::take(const std::string &path, pid_t *holder, std::vector<std::string> *warnings,
                                        std::string *error) {
    *holder = 0;
    if (!checkDirectory(path, error))
        return Result::Failed;
    OwnFileRules rules;
    rules.flags = O_RDWR | O_NOFOLLOW;
    rules.mode = 0600;
    rules.forbidden = 0;  // a file open to others is replaced below, not narrowed
    rules.strict = true;
    error->clear();
    for (int round = 0; round < kMaxRounds; ++round) {
        std::string warning;
        UniqueFd fd = openOwnFile(path, rules, &warning, error);
        if (!fd)
            return Result::Failed;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            *error = "cannot examine " + path + ": " + errorText(errno);
            return Result::Failed;
        }
        const mode_t mode = st.st_mode & 07777;
        if (openToOthers(mode)) {
            // A chmod would leave whoever opened it until now able to lock it.
            fd = replaceOpenFile(path, error);
            if (!fd && !error->empty())
                return Result::Failed;
            if (!fd)
                continue;
            char text[96];
            std::snprintf(text, sizeof text, " had mode %04o, open to others; replaced by a fresh file with mode 0600",
                          static_cast<unsigned>(mode));
            warnings->push_back("Lock file " + path + text);
        } else {
            if (mode != 0600 && ::fchmod(fd.get(), 0600) != 0) {
                *error = "cannot set the mode of " + path + ": " + errorText(errno);
                return Result::Failed;
            }
            // flock belongs to the open file, not to the process: no other
            // descriptor of this file that the daemon opens and closes can
            // drop it.
            if (!tryLock(fd.get(), LOCK_EX, error, path)) {
                if (!error->empty())
                    return Result::Failed;
                *holder = holderOf(fd.get());
                return Result::HeldByAnother;
            }
        }
        // The lock is ours only if the name still leads to the file locked:
        // another process may have put a fresh file in the place of the one
        // opened here, and holds that one.
        struct stat named {};
        if (::fstat(fd.get(), &st) != 0 || ::lstat(path.c_str(), &named) != 0 || !sameFile(st, named))
            continue;
        // Best effort: the lock is what counts, the id only tells who holds it.
        const std::string id = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd.get(), 0) == 0)
            (void)!::pwrite(fd.get(), id.data(), id.size(), 0);
        fd_ = std::move(fd);
        // What a replacement killed half-way left behind.
        (void)removeStaleTemporaries(path);
        return Result::Taken;
    }
    *error = "the lock file " + path + " was replaced by another process each time it was locked";
    return Result::Failed;
}

bool instanceRuns(const std::string &path, pid_t *holder) {
    *holder = 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A shared lock for an instant: taken, nobody holds the exclusive one.
    std::string error;
    if (tryLock(fd.get(), LOCK_SH, &error, path)) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    if (!error.empty())
        return false;
    *holder = holderOf(fd.get());
    return true;
}

}  // namespace vrex
