/*
 * Runs the converter binary as a child process for tests and reads the shared diagnostic log.
 * start records the log's size in logStart_, forks and execs with stdout and stderr appended to
 * the given file, then polls until the ready line appears or the child exits. pid_ holds the live
 * child or -1; stop, stopWithin and kill9 reap it and reset pid_. logged and loggedTimes search
 * only text past logStart_.
 */
#include "daemon_harness.h"

#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#ifndef VREX_DAEMON_BINARY
#error "VREX_DAEMON_BINARY must name the built vrex-log-converter"
#endif

namespace vrex::testing {

Daemon::Daemon(std::string configPath, std::string stderrPath)
    : configPath_(std::move(configPath)), stderrPath_(std::move(stderrPath)) {}

Daemon::~Daemon() {
    if (pid_ > 0)
        kill9();
}

bool Daemon::start() {
    std::vector<std::string> args = {VREX_DAEMON_BINARY};
    if (!configPath_.empty()) {
        args.push_back("--config");
        args.push_back(configPath_);
    }
    // Taken before fork, so everything this run logs lies past logStart_.
    logStart_ = readOrEmpty(kDiagnosticLog).size();
    pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // If opening fails, the child keeps the inherited stdout and stderr.
        int err = ::open(stderrPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (err >= 0) {
            ::dup2(err, 1);
            ::dup2(err, 2);
        }
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        // execv needs a null-terminated argv; _exit(127) is reached only when exec fails.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = child;
    const std::string ready = "Daemon started (pid " + std::to_string(child) + ")";
    bool ok = waitUntil(
        [&] {
            int status = 0;
            // A child that exits before logging readiness is reaped here, and start then returns
            // false.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return readOrEmpty(kDiagnosticLog).find(ready) != std::string::npos;
        },
        std::chrono::seconds(10));
    return ok && pid_ > 0;
}

int Daemon::stop(int sig) {
    if (pid_ <= 0)
        return -2;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal, as with kill9's SIGKILL, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Daemon::stopWithin(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0)
        return -2;
    ::kill(pid_, sig);
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
        // kill9 reaps the child and resets pid_, so running() is false after this -2.
        kill9();
        return -2;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Daemon::kill9() { stop(SIGKILL); }

void Daemon::signal(int sig) {
    if (pid_ > 0)
        ::kill(pid_, sig);
}

bool Daemon::logged(const std::string &fragment) const {
    std::string log = readOrEmpty(kDiagnosticLog);
    return log.find(fragment, std::min(logStart_, log.size())) != std::string::npos;
}

std::size_t Daemon::loggedTimes(const std::string &fragment) const {
    const std::string log = readOrEmpty(kDiagnosticLog);
    std::size_t times = 0;
    // Each search resumes past the whole match, so "aa" in "aaaa" counts 2.
    for (std::size_t at = log.find(fragment, std::min(logStart_, log.size())); at != std::string::npos;
         at = log.find(fragment, at + fragment.size()))
        ++times;
    return times;
}

}  // namespace vrex::testing
