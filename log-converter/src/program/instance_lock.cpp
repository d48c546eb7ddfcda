#include "program/instance_lock.h"

#include "sysutil/atomic_file.h"
#include "sysutil/io.h"
#include "sysutil/lock_file.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/process.h"
#include "sysutil/trusted_dir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vrex {

namespace {

// A lock taken on a file the name no longer leads to is let go and taken
// again, this many times at most.
constexpr int kMaxRounds = 8;

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Open to group or others: someone else may hold a descriptor of it already.
bool openToOthers(mode_t mode) { return (mode & 077) != 0; }

// The holder the kernel lists for the lock, when it is a running instance
// of this program that has the lock file open now: a process that has let
// go of the file, or another program holding it, names no instance.
pid_t holderOf(int fd) {
    const pid_t holder = sys::flockHolderOf(fd);
    return sys::isThisProgram(holder) ? holder : 0;
}

bool tryLock(int fd, int how, std::string *error, const std::string &path) {
    while (::flock(fd, how | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            *error = "cannot lock " + path + ": " + sys::errorText(errno);
        return false;
    }
    return true;
}

// Puts a fresh 0600 file, locked, in the place of the lock file at path,
// found open to others (sys::replaceOpenLockFile). No descriptor, with
// *error set on a failure and left empty when the caller is to start again.
sys::UniqueFd replaceOpenFile(int dirFd, const std::string &path, std::string *error) {
    sys::FreshLockFile fresh = sys::replaceOpenLockFile(dirFd, std::string(sys::baseNameOf(path)));
    const std::string temp = sys::directoryOf(path) + "/" + fresh.temp;
    const std::string why = sys::errorText(fresh.err);
    switch (fresh.failed) {
    case sys::FreshStep::None:
    case sys::FreshStep::Again:
        break;
    case sys::FreshStep::Create:
        *error = "cannot create a fresh lock file beside " + path + ": " + why;
        break;
    case sys::FreshStep::Prepare:
        *error = "cannot prepare the fresh lock file " + temp + ": " + why;
        break;
    case sys::FreshStep::Exchange:
        *error = "cannot put a fresh lock file in the place of " + path + ": " + why;
        break;
    case sys::FreshStep::Examine:
        *error = "cannot examine " + temp + ": " + why;
        break;
    case sys::FreshStep::KeptChanging:
        *error = "cannot put a fresh lock file in the place of " + path + ": it kept changing";
        break;
    }
    return std::move(fresh.fd);
}

}  // namespace

std::string instanceLockPath(const std::string &outputLog) { return outputLog + ".lock"; }

InstanceLock::Result InstanceLock::take(const std::string &path, pid_t *holder, std::vector<std::string> *warnings,
                                        std::string *error) {
    *holder = 0;
    // Whoever can write the directory can put a file of their own at the
    // lock's name, or take ours away.
    std::string why;
    const sys::UniqueFd dir = sys::openTrustedDirectory(sys::directoryOf(path), &why);
    if (!dir) {
        *error = "refusing the lock file " + path + ": " + why;
        return Result::Failed;
    }
    sys::OwnFileRules rules;
    rules.flags = O_RDWR | O_NOFOLLOW;
    rules.mode = 0600;
    rules.forbidden = 0;  // a file open to others is replaced below, not narrowed
    rules.strict = true;
    error->clear();
    for (int round = 0; round < kMaxRounds; ++round) {
        std::string warning;
        sys::UniqueFd fd = sys::openOwnFile(path, rules, &warning, error);
        if (!fd)
            return Result::Failed;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            *error = "cannot examine " + path + ": " + sys::errorText(errno);
            return Result::Failed;
        }
        const mode_t mode = st.st_mode & 07777;
        if (openToOthers(mode)) {
            // A chmod would leave whoever opened it until now able to lock it.
            fd = replaceOpenFile(dir.get(), path, error);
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
                *error = "cannot set the mode of " + path + ": " + sys::errorText(errno);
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
        (void)sys::sweepStaleTemporaries(path, {.spareRunningWriters = true, .shortNames = true});
        return Result::Taken;
    }
    *error = "the lock file " + path + " was replaced by another process each time it was locked";
    return Result::Failed;
}

bool instanceRuns(const std::string &path, pid_t *holder) {
    *holder = 0;
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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
