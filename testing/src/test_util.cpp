/*
 * Implements the shared test helpers. Temporary directories and capture files go under the sandbox
 * scratch, $TMPDIR or /tmp. runProcess builds argv and environment arrays before forking, points
 * the child's descriptors 0, 1 and 2 at pipe ends, and polls all three pipes until both outputs
 * close, so neither side blocks on a full pipe; only then does it reap the child. CaptureOutput
 * swaps descriptors 1 and 2 for unlinked temporary files. Its captured text is read back only by
 * stop(), which out(), err() and the destructor call, and which acts just once.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace vrex::testing {

namespace {

// The sandbox scratch wins over TMPDIR, and TMPDIR over /tmp; a variable that is set but empty is
// skipped.
std::string tempBase() {
    if (const char *scratch = std::getenv("VREX_SANDBOX_SCRATCH"); scratch && *scratch)
        return scratch;
    if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp)
        return tmp;
    return "/tmp";
}

// The descriptor's offset sits at the end of what was written, so it is rewound first; if the
// rewind fails the text is empty, and a read error ends the text where it stands.
std::string slurpFd(int fd) {
    std::string text;
    if (lseek(fd, 0, SEEK_SET) < 0)
        return text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// The name is unlinked at once, so the file lives only while the descriptor is open and leaves
// nothing behind.
int tempFd() {
    std::string pattern = tempBase() + "/capture.XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
    unlink(pattern.c_str());
    return fd;
}

}  // namespace

// mkdtemp fills in the XXXXXX in place, which is why the pattern string is passed as writable
// data.
TempDir::TempDir() {
    std::string pattern = tempBase() + "/vrex-test.XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

// The error_code overload keeps the destructor from throwing; anything left undeleted is ignored.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
    if (!out.flush())
        throw std::runtime_error("write failed: " + path);
}

// lstat rather than stat, so a symbolic link counts as existing even when its target does not.
bool fileExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

namespace {

// Strings and the NULL-terminated array of pointers into them that exec wants.
class CStringArray {
public:
    // The pointers are taken only once strings_ has its final contents, so no later growth can
    // move the characters they point to.
    explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
        for (auto &s : strings_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char **data() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

// The extra entries come after every inherited one, so a repeated NAME= appears twice in the
// child's environment.
std::vector<std::string> environmentWith(const std::vector<std::string> &extraEnv) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

// Feeds `input` to inFd (closed when all is written, or at once when there is
// nothing to write) while collecting both output pipes until they close.
void pumpPipes(int inFd, const std::string &input, int outFd, int errFd, ProcessResult &result) {
    size_t written = 0;
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // Without O_NONBLOCK, a write into a full pipe could block while the child is itself
        // blocked writing output that nobody reads.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) {
            fds[n] = {outFd, POLLIN, 0};
            outIdx = n++;
        }
        if (errOpen) {
            fds[n] = {errFd, POLLIN, 0};
            errIdx = n++;
        }
        if (inFd >= 0) {
            fds[n] = {inFd, POLLOUT, 0};
            inIdx = n++;
        }
        // The wait has no timeout; any poll failure other than EINTR stops collecting, and unread
        // output is lost.
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char buf[65536];
        // revents also reports POLLHUP, so read returning 0 marks the pipe closed; an EINTR leaves
        // it open for the next round.
        auto drain = [&](int idx, int fd, std::string &sink, bool &open) {
            if (idx >= 0 && fds[idx].revents) {
                ssize_t got = read(fd, buf, sizeof buf);
                if (got > 0)
                    sink.append(buf, static_cast<size_t>(got));
                else if (got == 0 || errno != EINTR)
                    open = false;
            }
        };
        drain(outIdx, outFd, result.out, outOpen);
        drain(errIdx, errFd, result.err, errOpen);
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t put = write(inFd, input.data() + written, input.size() - written);
            if (put > 0)
                written += static_cast<size_t>(put);
            // A hard write error, such as EPIPE once the child has closed its input, counts as
            // fully written, so the pipe is closed and no longer polled.
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size();
            if (written >= input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
}

}  // namespace

void waitForExit(pid_t pid, ProcessResult &result) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

ProcessResult runProcess(const std::vector<std::string> &argv, const std::string &input,
                         const std::vector<std::string> &extraEnv) {
    if (argv.empty())
        throw std::invalid_argument("runProcess: empty argv");
    int inPipe[2], outPipe[2], errPipe[2];
    // Every end is close-on-exec, so the child keeps only the copies dup2 puts on 0, 1 and 2. The
    // parent can then see end-of-file once the child and its descendants exit.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    // Both arrays are built before fork, so the child only calls dup2, signal, exec and _exit.
    CStringArray envp(environmentWith(extraEnv));
    CStringArray args(argv);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // An ignored SIGPIPE would survive exec; restoring the default makes a write to a closed
        // pipe end the child as it would normally.
        signal(SIGPIPE, SIG_DFL);
        execvpe(args.data()[0], args.data(), envp.data());
        // Descriptor 2 is the error pipe by now, so an exec failure shows up in result.err with
        // exit code 127.
        dprintf(2, "exec %s: %s\n", args.data()[0], std::strerror(errno));
        _exit(127);
    }
    // The parent must close its copies of the child's ends, or the output pipes would never report
    // end-of-file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    pumpPipes(inPipe[1], input, outPipe[0], errPipe[0], result);
    close(outPipe[0]);
    close(errPipe[0]);
    waitForExit(pid, result);
    return result;
}

ProcessResult runProcessWithOutput(const std::vector<std::string> &argv, ChildOutput output,
                                   const std::vector<std::string> &extraEnv) {
    if (argv.empty())
        throw std::invalid_argument("runProcessWithOutput: empty argv");
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    CStringArray envp(environmentWith(extraEnv));
    CStringArray args(argv);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        dup2(errPipe[1], 2);
        if (output == ChildOutput::Merged) {
            dup2(errPipe[1], 1);
        } else if (output == ChildOutput::DevFull) {
            int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
            dup2(full, 1);
        } else {
            // With descriptor 1 closed, the child's writes to standard output fail with EBADF.
            close(1);
        }
        signal(SIGPIPE, SIG_DFL);
        execvpe(args.data()[0], args.data(), envp.data());
        dprintf(2, "exec %s: %s\n", args.data()[0], std::strerror(errno));
        _exit(127);
    }
    close(errPipe[1]);
    ProcessResult result;
    // In Merged mode, standard output and standard error share errPipe, so the one stream read
    // here belongs in result.out.
    std::string &sink = output == ChildOutput::Merged ? result.out : result.err;
    char buf[65536];
    // There is only one pipe to read and no input to feed, so a blocking read until end-of-file is
    // enough.
    for (ssize_t n; (n = read(errPipe[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        sink.append(buf, static_cast<size_t>(n));
    }
    close(errPipe[0]);
    waitForExit(pid, result);
    return result;
}

std::vector<std::string> directoryEntries(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code constructor, an unreadable directory yields an end iterator, so the list
    // comes back empty.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string envOrEmpty(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Flushing first sends text already buffered to the real output rather than into the capture.
CaptureOutput::CaptureOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    outFd_ = tempFd();
    errFd_ = tempFd();
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(outFd_, 1);
    dup2(errFd_, 2);
}

CaptureOutput::~CaptureOutput() { stop(); }

// The flush comes before the descriptors are restored, so text the test printed into stdio buffers
// lands in the capture files.
void CaptureOutput::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    out_ = slurpFd(outFd_);
    err_ = slurpFd(errFd_);
    close(outFd_);
    close(errFd_);
}

std::string CaptureOutput::out() {
    stop();
    return out_;
}

std::string CaptureOutput::err() {
    stop();
    return err_;
}

bool inSandbox() {
    const char *v = std::getenv("VREX_SANDBOX");
    // Only exactly "1" counts; "true" or "yes" do not.
    return v && std::string(v) == "1";
}

unsigned testSeed() {
    const std::string fixed = envOrEmpty("VREX_TEST_SEED");
    unsigned seed = 0;
    if (!fixed.empty()) {
        // stoul throws on text that is not a number, and a value too big for unsigned is cut down
        // by the cast.
        seed = static_cast<unsigned>(std::stoul(fixed));
    } else {
        std::random_device rd;
        seed = rd();
    }
    std::printf("random seed %u (repeat with VREX_TEST_SEED=%u)\n", seed, seed);
    std::fflush(stdout);
    return seed;
}

}  // namespace vrex::testing
