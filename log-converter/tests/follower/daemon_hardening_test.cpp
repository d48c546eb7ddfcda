// The real daemon against what a local user or a careless setting can do, in
// the test sandbox: a lock file others could open, a umask of 000, an event
// log whose writes never end, and a back-fill into the log the daemon writes.
#include "daemon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vrex::testing {
namespace {

using namespace std::chrono_literals;

// Whether a thread of process pid sleeps in a write to a pipe or FIFO (by
// the kernel function it waits in).
bool waitsInPipeWrite(pid_t pid) {
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        if (readOrEmpty(task.path().string() + "/wchan").find("pipe_write") != std::string::npos)
            return true;
    return false;
}

mode_t modeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The id of a process that has ended.
pid_t deadPid() {
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// `nobody` with the lock file open for as long as the object lives: it opens
// it at once, and takes a shared lock on that descriptor when told to.
class UnprivilegedOpener {
public:
    explicit UnprivilegedOpener(const std::string &path) : path_(path) {
        int go[2];
        if (::pipe(go) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::dup2(go[0], 4);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                     "exec 3<\"$0\" && read -r go <&4 && flock -s 3 && exec sleep 60", path.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(go[0]);
        go_ = go[1];
    }
    ~UnprivilegedOpener() {
        if (go_ >= 0)
            ::close(go_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until its descriptor 3 is open on the file.
    bool opened() {
        return pid_ > 0 && waitUntil(
                               [&] {
                                   char target[4096];
                                   const std::string fd = "/proc/" + std::to_string(pid_) + "/fd/3";
                                   ssize_t n = ::readlink(fd.c_str(), target, sizeof target);
                                   return n > 0 && std::string(target, static_cast<size_t>(n)) == path_;
                               },
                               5s);
    }
    // Takes the shared lock on the descriptor it opened, and waits until it
    // holds it (an exclusive try on the same file fails).
    bool lock() {
        if (::write(go_, "go\n", 3) != 3)
            return false;
        const std::string fd = "/proc/" + std::to_string(pid_) + "/fd/3";
        return waitUntil(
            [&] {
                int probe = ::open(fd.c_str(), O_RDONLY | O_CLOEXEC);
                bool held = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0;
                if (probe >= 0)
                    ::close(probe);
                return held;
            },
            5s);
    }

private:
    std::string path_;
    pid_t pid_ = -1;
    int go_ = -1;
};

class DaemonHardeningTest : public DaemonTest {};

// An earlier version left the lock 0644 with its (now dead) id in it, and
// `nobody` opened it then. A chmod would leave that descriptor able to take
// the lock whenever it is free and keep every later start out: the file is
// replaced instead, nobody can open the new one, and nobody's lock on the
// old one keeps no daemon from starting.
TEST_F(DaemonHardeningTest, LockThatOthersCouldOpenCannotKeepTheDaemonOut) {
    ASSERT_EQ(::chmod(dir_->file("").c_str(), 0755), 0);  // nobody may reach the old lock
    const std::string lock = output_ + ".lock";
    writeFile(lock, std::to_string(deadPid()) + "\n");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    UnprivilegedOpener opener(lock);
    ASSERT_TRUE(opener.opened());

    appendText(input_, "");
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon->running()) << readOrEmpty(stderr_);
    EXPECT_TRUE(daemon->logged("[WARN] Lock file " + lock +
                               " had mode 0644, open to others; replaced by a fresh file with mode 0600"));
    EXPECT_EQ(modeOf(lock), 0600u);
    auto again =
        runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "flock", "-n", "-s", lock, "true"});
    EXPECT_NE(again.exitCode, 0) << "nobody must not be able to open the lock";
    Seqs events = appendRange(input_, 0, 10);
    stopAndExpectExactly(*daemon, events, {output_});

    ASSERT_TRUE(opener.lock());
    auto next = startDaemon();
    ASSERT_TRUE(next->running()) << readOrEmpty(stderr_);
    append(events, appendRange(input_, 10, 20));
    stopAndExpectExactly(*next, events, {output_});
}

// Run with umask 000, every file and directory the daemon makes has the
// mode of the code, not one that lets others write.
TEST_F(DaemonHardeningTest, FilesGetTheirOwnModesWhateverTheUmask) {
    appendText(input_, "");
    const mode_t saved = ::umask(0);
    auto daemon = startDaemon(true);
    ::umask(saved);
    Seqs events = appendRange(input_, 0, 10);
    stopAndExpectExactly(*daemon, events, {output_});
    EXPECT_EQ(modeOf(output_), 0640u);
    EXPECT_EQ(modeOf(output_ + ".lock"), 0600u);
    EXPECT_EQ(modeOf(dir_->file("state")), 0750u);
    EXPECT_EQ(modeOf(position_), 0600u);
}

// A position file another user owns could make the daemon skip lines (its
// check is no secret): it is refused whatever its mode, and the daemon does
// not start on it.
TEST_F(DaemonHardeningTest, APositionFileAnotherUserOwnsIsRefused) {
    appendText(input_, "");
    ASSERT_EQ(::mkdir(dir_->file("state").c_str(), 0750), 0);
    writeFile(position_, "1 2 3\n");
    ASSERT_EQ(::chmod(position_.c_str(), 0600), 0);
    ASSERT_EQ(::chown(position_.c_str(), 65534, 65534), 0);
    writeConfig(true);
    Daemon daemon(config_, stderr_);
    daemon.start();
    EXPECT_FALSE(daemon.running()) << "the daemon started on a position file nobody owns";
    EXPECT_NE(readOrEmpty(stderr_).find("refusing " + position_), std::string::npos) << readOrEmpty(stderr_);
}

// The event log is a FIFO whose reader reads nothing: the monitor thread
// waits in a write for ever. SIGTERM still ends the process within the stop
// timeout, says why, and leaves a position that covers only what was written.
TEST_F(DaemonHardeningTest, StopEndsInBoundedTimeWhileTheEventLogBlocks) {
    ASSERT_EQ(::mkfifo(output_.c_str(), 0600), 0);
    int reader = ::open(output_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    appendText(input_, "");
    writeConfig(true);
    appendText(config_, "stop_timeout = 1\n");
    Daemon daemon(config_, stderr_);
    ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);
    appendRange(input_, 0, 200);
    int queued = 0;
    EXPECT_TRUE(waitUntil([&] { return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= 3500; }, 10s));
    // The next write waits: a thread of the daemon sleeps in the kernel's
    // pipe write.
    EXPECT_TRUE(waitUntil([&] { return waitsInPipeWrite(daemon.pid()); }, 10s));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.stopWithin(SIGTERM, 10s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(daemon.logged("[ERROR] Stop took longer than 1 s: " + output_ + " cannot be written or synced"));
    std::string error;
    auto position = loadPosition(position_, &error);
    if (position) {
        EXPECT_LT(position->position.offset, readOrEmpty(input_).size());
    }
    ::close(reader);
}

// A back-fill into the event log while the daemon writes it would mix two
// writers' lines: it is refused, and another file is still a fine output.
TEST_F(DaemonHardeningTest, ConvertRefusesTheEventLogTheDaemonWrites) {
    appendText(input_, "");
    auto daemon = startDaemon();
    const std::string old = dir_->file("old-audit.log");
    Seqs backfill = appendRange(old, 1000, 1010);
    const std::size_t before = readOrEmpty(output_).size();

    auto refused = runProcess({VREX_DAEMON_BINARY, "--convert", old, "--config", config_});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("is the event log that the running daemon (pid " + std::to_string(daemon->pid()) +
                               ") writes; stop vrex-log-converter.service first, or convert into another file "
                               "with --output"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(readOrEmpty(output_).size(), before);

    const std::string other = dir_->file("backfill.log");
    auto done = runProcess({VREX_DAEMON_BINARY, "--convert", old, "--output", other, "--config", config_});
    EXPECT_EQ(done.exitCode, 0) << done.err;
    expectExactly(backfill, {other});
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vrex::testing
