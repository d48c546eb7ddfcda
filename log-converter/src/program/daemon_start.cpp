// The checks a daemon start makes before it follows anything, each with the
// line that says why the start is refused.
#include "program/daemon_start.h"

#include "base/logger.h"
#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"
#include "program/own_logs.h"
#include "runtime_client/socket_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace vrex {

namespace {

// The position file's directory is normally made by the service manager;
// when run by hand, make the last level of it.
bool ensureParentDirectory(const std::string &path, std::string *error) {
    if (path.find('/') == std::string::npos)
        return true;
    const std::string dir = sys::directoryOf(path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        *error = dir + " is not a directory";
        return false;
    }
    if (::mkdir(dir.c_str(), 0750) == 0 || errno == EEXIST)
        return true;
    *error = "cannot create " + dir + ": " + sys::errorText(errno);
    return false;
}

// A position file left open to others (by hand, or by an earlier version) is
// tightened; one that is not root's regular file is refused. A missing one
// is made by the first save, 0600.
bool checkPositionFile(Logger &logger, const std::string &path, std::string *error) {
    sys::OwnFileRules rules;
    rules.flags = O_RDONLY | O_NOFOLLOW;
    rules.forbidden = 077;
    rules.create = false;
    // Whoever owns it could tell the daemon where to resume: its check is
    // taken under a key every run shares.
    rules.strict = true;
    std::string warning;
    sys::UniqueFd fd = sys::openOwnFile(path, rules, &warning, error);
    if (!warning.empty())
        logger.log(Logger::WARN, "Position file " + warning);
    return fd.valid() || errno == ENOENT;
}

bool sameFile(const std::string &a, const std::string &b) {
    if (sys::resolvedPath(a) == sys::resolvedPath(b))
        return true;
    auto idA = sys::fileIdOf(a), idB = sys::fileIdOf(b);
    return idA && idB && *idA == *idB;
}

}  // namespace

std::string metricsFileClash(const Config &config) {
    const std::string &m = config.metricsFile;
    if (m.empty())
        return {};
    if (sameFile(m, config.inputLog))
        return "the input log " + config.inputLog;
    if (OwnLog own = ownLogNamedBy(m, config.outputLog))
        return own.describe();
    if (!config.positionFile.empty() && sameFile(m, config.positionFile))
        return "the position file " + config.positionFile;
    return {};
}

// The settings a start refuses before it opens anything of its own.
sys::Status<> checkStartSettings(Logger &logger, const Config &config) {
    std::string error;
    if (config.inputLog.empty())
        return sys::Failure("input_log is empty");
    if (!config.positionFile.empty() && !ensureParentDirectory(config.positionFile, &error))
        return sys::Failure("position_file: " + error);
    if (!config.positionFile.empty() && !checkPositionFile(logger, config.positionFile, &error))
        return sys::Failure("position_file: " + error);
    if (config.sealInvalid)
        return sys::Failure("seal takes \"true\" or \"false\"");
    if (config.seal && (config.outputFormat != OutputFormat::Json || config.positionFile.empty()))
        return sys::Failure("seal = true needs output_format = json and a position_file: the seal's "
                            "records are JSON records, and its keys are kept beside the position");
    // The runtime's answers name containers in the event log: a socket
    // anyone but root could have put there, or listen on, is refused.
    if (!config.runtimeSocket.empty())
        if (std::string why = runtime::checkSocketPath(config.runtimeSocket); !why.empty())
            return sys::Failure("runtime_socket " + config.runtimeSocket + ": " + why);
    return {};
}

// The seal's keys, kept beside the position file; none when not sealing.
sys::Result<std::unique_ptr<EpochSealer>> openSealer(Logger &logger, const Config &config,
                                                     const sys::SteadyTime &time) {
    if (!config.seal)
        return std::unique_ptr<EpochSealer>();
    const std::size_t slash = config.positionFile.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : config.positionFile.substr(0, slash);
    std::string error;
    std::unique_ptr<EpochSealer> sealer = EpochSealer::open(logger, directory, config.sealInterval, &error, time);
    if (!sealer)
        return sys::Failure("seal: the position file's directory: " + error);
    return sealer;
}

// The one running instance of the event log outputLog.
sys::Status<> takeInstanceLock(Logger &logger, InstanceLock &lock, const std::string &outputLog) {
    pid_t holder = 0;
    std::vector<std::string> mended;
    std::string error;
    const std::string lockPath = instanceLockPath(outputLog);
    const InstanceLock::Result taken = lock.take(lockPath, &holder, &mended, &error);
    for (const std::string &warning : mended)
        logger.log(Logger::WARN, warning);
    switch (taken) {
    case InstanceLock::Result::Taken:
        return {};
    case InstanceLock::Result::HeldByAnother:
        // An id is named only when it is a running instance that has the lock
        // file open: an administrator may act on it.
        if (holder > 0)
            return sys::Failure("another instance is running (pid " + std::to_string(holder) + ")");
        return sys::Failure("the lock " + lockPath +
                            " is held by another process; no holder could be identified as a running instance of "
                            "this program (fuser -v " +
                            lockPath + " names it)");
    case InstanceLock::Result::Failed:
        break;
    }
    return sys::Failure(error);
}

// Neither the input nor the metrics file is one of the program's own
// files; checked once both logs exist, so that a link to either is
// recognised too.
sys::Status<> checkNoOwnFileReused(const Config &config) {
    if (OwnLog own = ownLogNamedBy(config.inputLog, config.outputLog))
        return sys::Failure("input_log " + config.inputLog + " is " + own.describe());
    if (std::string clash = metricsFileClash(config); !clash.empty())
        return sys::Failure("metrics_file " + config.metricsFile + " is " + clash);
    return {};
}

}  // namespace vrex
