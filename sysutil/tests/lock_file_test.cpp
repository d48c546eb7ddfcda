// The private lock file and the reserved standard descriptors: a lock that
// another user could hold, plant or redirect, or that a holder could keep for
// ever, and messages written into a file that took the number of a closed
// standard output.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysutil/io.h"
#include "sysutil/lock_file.h"
#include "sysutil/unique_fd.h"
#include "test_util.h"

using namespace vrex::sys;
using vrex::testing::fileExists;
using vrex::testing::readFile;
using vrex::testing::TempDir;
using vrex::testing::writeFile;

namespace {

mode_t modeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Whether another open of the file could take the lock now.
bool lockIsFree(const std::string &path) {
    UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!other)
        return false;
    return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

const LockOptions kNoWait{std::chrono::milliseconds(0)};

}  // namespace

TEST(PrivateLock, MakesItsDirectoryAndFileForTheOwnerAloneAndExcludesOthers) {
    TempDir dir;
    const std::string lockDir = dir.file("run"), path = lockDir + "/policy.lock";
    FileLock held;
    // Whatever the umask.
    const mode_t umaskWas = ::umask(0277);
    LockResult locked = held.acquire(path, kNoWait);
    ::umask(umaskWas);
    ASSERT_TRUE(locked.ok()) << lockFailureText(path, locked);
    EXPECT_EQ(modeOf(lockDir) & 07777, 0700u);
    EXPECT_EQ(modeOf(path) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(modeOf(path)));
    // flock excludes other open file descriptions, in this process too.
    EXPECT_FALSE(lockIsFree(path));
    held.release();
    EXPECT_TRUE(lockIsFree(path));
    // An existing private file and directory are taken as they are.
    locked = held.acquire(path, kNoWait);
    ASSERT_TRUE(locked.ok());
    EXPECT_EQ(locked.replacedFrom, 0u);
    EXPECT_FALSE(lockIsFree(path));
}

// A holder that does not let go: the wait ends at its bound with the holder
// named, and nothing is held. /proc/locks lists a waiter after its holder,
// marked "->"; only the holder counts.
TEST(PrivateLock, AWaitEndsAtItsBoundAndNamesTheHolder) {
    TempDir dir;
    const std::string path = dir.file("run") + "/policy.lock";
    FileLock holder, waiter;
    ASSERT_TRUE(holder.acquire(path, kNoWait).ok());
    const auto start = std::chrono::steady_clock::now();
    LockResult locked = waiter.acquire(path, LockOptions{std::chrono::milliseconds(100)});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(locked.failed, LockStep::TimedOut);
    EXPECT_FALSE(waiter.held());
    EXPECT_EQ(locked.holder, ::getpid());
    EXPECT_EQ(lockFailureText(path, locked),
              "gave up after 0.1 s waiting for the lock " + path + " held by process " + std::to_string(::getpid()));
    holder.release();
    EXPECT_TRUE(waiter.acquire(path, kNoWait).ok());

    // On overlayfs the kernel lists the upper file system's device: a line
    // of another device counts, after those of the file's own.
    const dev_t device = makedev(0xfd, 0x1);
    const std::string text = "1: FLOCK  ADVISORY  WRITE 702 fd:02:4242 0 EOF\n"
                             "2: FLOCK  ADVISORY  WRITE 812 fd:01:4242 0 EOF\n"
                             "2: -> FLOCK  ADVISORY  WRITE 900 fd:01:4343 0 EOF\n"
                             "3: POSIX  ADVISORY  WRITE 700 fd:01:4343 0 EOF\n"
                             "4: FLOCK  ADVISORY  WRITE 701 fd:02:4343 0 EOF";
    EXPECT_EQ(flockHoldersIn(text, device, 4242), (std::vector<pid_t>{812, 702}));
    EXPECT_EQ(flockHoldersIn(text, device, 4343), std::vector<pid_t>{701}) << "a waiter or a POSIX lock is no holder";
    EXPECT_EQ(flockHoldersIn(text, device, 4444), std::vector<pid_t>{});
}

// /proc/locks keeps the id of the process that took a flock, also once it
// has closed its descriptor or ended while a child keeps one: that id may by
// then be anybody's. Nobody is named then.
TEST(PrivateLock, AProcessIsNamedAsHolderOnlyWhileItHasTheFileOpen) {
    for (const bool takerEnds : {true, false}) {
        SCOPED_TRACE(takerEnds ? "the taker ended" : "the taker closed its descriptor");
        TempDir dir;
        const std::string path = dir.file("run") + "/policy.lock";
        FileLock made;
        ASSERT_TRUE(made.acquire(path, kNoWait).ok());
        made.release();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t taker = ::fork();
        ASSERT_GE(taker, 0);
        if (taker == 0) {
            ::setpgid(0, 0);
            int fd = ::open(path.c_str(), O_RDWR);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                _exit(1);
            if (::fork() == 0) {  // the child keeps the descriptor, and the lock
                ::pause();
                _exit(0);
            }
            ::close(fd);
            (void)!::write(ready[1], "x", 1);
            if (!takerEnds)
                ::pause();
            _exit(0);
        }
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        if (takerEnds) {
            ASSERT_EQ(::waitpid(taker, nullptr, 0), taker);
        }
        FileLock waiter;
        LockResult locked = waiter.acquire(path, LockOptions{std::chrono::milliseconds(20)});
        ::kill(-taker, SIGKILL);
        if (!takerEnds)
            ::waitpid(taker, nullptr, 0);
        EXPECT_EQ(locked.failed, LockStep::TimedOut);
        EXPECT_EQ(locked.holder, 0);
        EXPECT_EQ(lockFailureText(path, locked),
                  "gave up after 0.02 s waiting for the lock " + path + "; no holder could be identified");
    }
}

// A lock file of ours that an earlier version left open to others may be
// open in another user's process already; a chmod would leave that
// descriptor able to lock. The file is replaced, whether that descriptor
// holds the lock now or takes it later, and the caller is told, to warn.
TEST(PrivateLock, ALockFileOpenToOthersIsReplacedSoAnOldDescriptorHoldsNothing) {
    for (const bool heldBefore : {true, false}) {
        SCOPED_TRACE(heldBefore ? "held while replaced" : "locked after the replacement");
        TempDir dir;
        const std::string lockDir = dir.file("run"), path = lockDir + "/policy.lock";
        ASSERT_EQ(::mkdir(lockDir.c_str(), 0700), 0);
        writeFile(path, "");
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        UniqueFd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(old.valid());
        if (heldBefore) {
            ASSERT_EQ(::flock(old.get(), LOCK_EX | LOCK_NB), 0);
        }
        FileLock held;
        LockResult locked = held.acquire(path, kNoWait);
        ASSERT_TRUE(locked.ok()) << lockFailureText(path, locked);
        EXPECT_EQ(modeOf(path) & 07777, 0600u);
        EXPECT_EQ(locked.replacedFrom, 0644u);
        EXPECT_EQ(lockWarningText(path, locked),
                  "the lock file " + path +
                      " had mode 0644, open to other users; replaced by a fresh file with mode 0600");
        EXPECT_FALSE(lockIsFree(path));
        held.release();
        if (!heldBefore) {
            ASSERT_EQ(::flock(old.get(), LOCK_EX | LOCK_NB), 0);
        }
        locked = held.acquire(path, kNoWait);
        EXPECT_TRUE(locked.ok()) << lockFailureText(path, locked);
        EXPECT_EQ(locked.replacedFrom, 0u);
    }
}

// A waiter that gets the lock on a file which is no longer the one at the
// path (another process put a fresh file there while it waited, and holds
// that) must not count itself a holder: it takes the lock again, on the file
// the path names now.
TEST(PrivateLock, ALockOnAFileNoLongerAtThePathIsTakenAgain) {
    TempDir dir;
    const std::string path = dir.file("run") + "/policy.lock";
    FileLock first;
    ASSERT_TRUE(first.acquire(path, kNoWait).ok());
    std::atomic<bool> done{false};
    LockResult waited;
    FileLock waiter;
    std::thread thread([&] {
        waited = waiter.acquire(path, LockOptions{std::chrono::seconds(10)});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string fresh = dir.file("run") + "/fresh";
    writeFile(fresh, "");
    ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
    ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
    FileLock second;
    ASSERT_TRUE(second.acquire(path, kNoWait).ok());
    first.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the waiter holds the old file while another holds the one at the path";
    second.release();
    thread.join();
    EXPECT_TRUE(waited.ok()) << lockFailureText(path, waited);
    EXPECT_FALSE(lockIsFree(path));
}

TEST(PrivateLock, RefusesFilesOthersCouldHoldOrRedirectAndChangesNothing) {
    struct Case {
        const char *what;
        void (*plant)(const std::string &dir, const std::string &path);
        LockStep step;
    };
    const Case cases[] = {
        {"a link to a file of someone else's",
         [](const std::string &dir, const std::string &path) {
             writeFile(dir + "/target", "keep");
             ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
         },
         LockStep::UnsafeFile},
        {"a dangling link",
         [](const std::string &dir, const std::string &path) {
             ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
         },
         LockStep::UnsafeFile},
        {"a FIFO (must not block)",
         [](const std::string &, const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         LockStep::UnsafeFile},
        {"a directory others may write in",
         [](const std::string &dir, const std::string &) { ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); },
         LockStep::UnsafeDirectory},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string lockDir = dir.file("run"), path = lockDir + "/policy.lock";
        ASSERT_EQ(::mkdir(lockDir.c_str(), 0700), 0);
        c.plant(lockDir, path);
        const mode_t before = modeOf(path);
        FileLock held;
        LockResult locked = held.acquire(path, kNoWait);
        EXPECT_EQ(locked.failed, c.step) << lockFailureText(path, locked);
        EXPECT_FALSE(held.held());
        EXPECT_EQ(modeOf(path), before);
        EXPECT_FALSE(fileExists(lockDir + "/target") && readFile(lockDir + "/target") != "keep");
        if (std::string(c.what) == "a dangling link") {
            EXPECT_FALSE(fileExists(lockDir + "/target")) << "the link was followed";
        }
    }
}

TEST(PrivateLock, RefusesALinkedDirectoryAndAFileOfAnotherUser) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("run").c_str()), 0);
    FileLock held;
    std::string path = dir.file("run") + "/policy.lock";
    LockResult locked = held.acquire(path, kNoWait);
    EXPECT_EQ(locked.failed, LockStep::OpenDirectory);
    EXPECT_EQ(lockFailureText(path, locked), "open " + dir.file("run") + ": Not a directory");
    EXPECT_FALSE(fileExists(dir.file("real") + "/policy.lock"));

    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    path = dir.file("real") + "/policy.lock";
    writeFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    locked = held.acquire(path, kNoWait);
    EXPECT_EQ(locked.failed, LockStep::UnsafeFile);
    EXPECT_EQ(lockFailureText(path, locked), path + " is not a regular file of this user closed to others (mode 0600)");
}

TEST(StandardDescriptors, AClosedOutputKeepsItsNumberAndStillFails) {
    TempDir dir;
    const std::string file = dir.file("opened-later");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(1);
        ::close(2);
        if (reserveStandardDescriptors() != 0)
            _exit(10);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd == 1 || fd == 2)
            _exit(11);  // the file would receive what is printed
        if (::write(1, "x", 1) != -1 || errno != EBADF)
            _exit(12);  // the output did not stay closed for writing
        _exit(reserveStandardDescriptors() == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(file), "");
}

// Readers share the lock, writers exclude them: a holder of either kind
// keeps out those it must, lets in those it may, and a waiter gets the lock
// once the holders let go, within its bound.
TEST(PrivateLock, SharedHoldersCoexistAndExcludeExclusiveOnes) {
    TempDir dir;
    const std::string path = dir.file("run") + "/policy.lock";
    const LockOptions exclusive{std::chrono::milliseconds(0)};
    const LockOptions shared{std::chrono::milliseconds(0), true, true};
    // A reader that creates nothing finds no lock where no writer made one.
    FileLock reader;
    EXPECT_EQ(reader.acquire(path, LockOptions{std::chrono::milliseconds(0), false, true, false}).failed,
              LockStep::MissingDirectory);
    ASSERT_TRUE(reader.acquire(dir.file("run") + "/other.lock", exclusive).ok());
    EXPECT_EQ(reader.acquire(path, LockOptions{std::chrono::milliseconds(0), false, true, false}).failed,
              LockStep::MissingFile);
    EXPECT_FALSE(fileExists(path));
    struct Case {
        const char *name;
        LockOptions first, second;
        bool secondNow;
    };
    const Case cases[] = {
        {"shared, then shared", shared, shared, true},
        {"shared, then exclusive", shared, exclusive, false},
        {"exclusive, then shared", exclusive, shared, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileLock first, second;
        ASSERT_TRUE(first.acquire(path, c.first).ok());
        LockResult now = second.acquire(path, c.second);
        EXPECT_EQ(now.ok(), c.secondNow) << lockFailureText(path, now);
        if (!c.secondNow) {
            EXPECT_EQ(now.failed, LockStep::TimedOut);
            EXPECT_FALSE(second.held());
            // The same request with time to wait is granted once the first
            // holder lets go.
            std::thread releaser([&first] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                first.release();
            });
            LockOptions patient = c.second;
            patient.wait = std::chrono::seconds(10);
            now = second.acquire(path, patient);
            releaser.join();
            EXPECT_TRUE(now.ok()) << lockFailureText(path, now);
        }
        EXPECT_EQ(modeOf(path) & 07777, 0600u);
    }
}
