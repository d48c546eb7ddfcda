#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

namespace vrex {

namespace {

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

// The holder writes its id right after taking the lock: waits a second at
// most for it. The id counts only when that process is alive and runs this
// program: a dead daemon's id left in the file names nobody.
pid_t holderOf(int fd) {
    for (int tries = 0; tries < 50; ++tries) {
        if (pid_t id = idIn(fd); id != 0)
            return isThisProgram(id) ? id : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Whoever can write the directory can put a file of their own at the lock's
// name, or take ours away.
bool checkDirectory(const std::string &path, std::string *error) {
    const std::string dir = directoryOf(path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        *error = "cannot examine " + dir + ": " + errorText(errno);
        return false;
    }
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & S_IWOTH)) {
        *error = "refusing the lock file " + path + ": its directory " + dir + " is writable by others";
        return false;
    }
    return true;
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
    rules.forbidden = 077;
    rules.strict = true;
    // Two rounds: a lock file that others could open may be held by anyone;
    // it is then replaced by a fresh one, which only root can open.
    for (int round = 0; round < 2; ++round) {
        std::string warning;
        UniqueFd fd = openOwnFile(path, rules, &warning, error);
        if (!fd)
            return Result::Failed;
        if (!warning.empty())
            warnings->push_back("Lock file " + warning);
        error->clear();
        // flock belongs to the open file, not to the process: no other
        // descriptor of this file that the daemon opens and closes can drop it.
        if (tryLock(fd.get(), LOCK_EX, error, path)) {
            // Best effort: the lock is what counts, the id only tells who holds it.
            const std::string id = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd.get(), 0) == 0)
                (void)!::pwrite(fd.get(), id.data(), id.size(), 0);
            fd_ = std::move(fd);
            return Result::Taken;
        }
        if (!error->empty())
            return Result::Failed;
        *holder = holderOf(fd.get());
        if (*holder != 0 || warning.empty() || round > 0)
            return Result::HeldByAnother;
        warnings->push_back("Lock file " + path +
                            " is held by a process that is not a running instance; it could be opened by anyone "
                            "until now, so it is made afresh");
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove " + path + ": " + errorText(errno);
            return Result::Failed;
        }
    }
    return Result::HeldByAnother;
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
