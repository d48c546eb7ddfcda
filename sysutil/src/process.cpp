/*
 * Checks on other processes by pid, and the host's name.
 */
#include "sysutil/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "sysutil/path.h"

namespace vrex::sys {

// Signal 0 only tests for existence; EPERM still means the process exists.
bool processRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool isThisProgram(pid_t pid) {
    if (!processRuns(pid))
        return false;
    auto self = fileIdOf("/proc/self/exe");
    auto other = fileIdOf("/proc/" + std::to_string(pid) + "/exe");
    // Both executables must be the same device and inode.
    return self && other && *self == *other;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

}  // namespace vrex::sys
