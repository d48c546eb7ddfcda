#include "program/batch.h"

#include "program/config.h"
#include "program/instance_lock.h"

#include "base/event_text.h"
#include "convert/log_converter.h"
#include "write/log_writer.h"
#include "base/logger.h"
#include "program/own_logs.h"
#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"
#include "sysutil/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace vrex {

namespace {

// File names on the command line may come from a listing of a directory
// others write: they are shown escaped, as the diagnostic log shows them.
void printError(const std::string &text) {
    std::string line = "vrex-log-converter: ";
    appendReadable(&line, text);
    sys::writeAll(STDERR_FILENO, line + "\n");
}

// Opens the input for a sequential read; prints why it cannot be used.
sys::UniqueFd openInput(const std::string &inputPath, struct stat *st) {
    sys::UniqueFd fd(::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        printError("cannot open input " + inputPath + ": " + sys::errorText(errno));
        return fd;
    }
    if (fstat(fd.get(), st) != 0) {
        printError("cannot examine input " + inputPath + ": " + sys::errorText(errno));
        return sys::UniqueFd();
    }
    if (S_ISDIR(st->st_mode)) {
        printError("cannot convert input " + inputPath + ": it is a directory");
        return sys::UniqueFd();
    }
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// Standard output, named "-" or "/dev/stdout": written as it is, whatever
// it is (a pipe, a terminal, a file the shell opened).
bool namesStandardOutput(const std::string &path) { return path == "-" || path == "/dev/stdout"; }

// Opens an output named on the command line, which may lie in a directory
// others write (a back-fill into /tmp). A file found there may have been
// prepared by another user to read or forge the events, so it must be a
// regular file of the running user, reached without a symbolic link, that
// neither group nor others may write. The checks are made on the opened
// descriptor (opened without following a link and without waiting for a
// FIFO's reader), so nothing can be swapped in between. A missing file is
// created exclusively, 0640 whatever the umask. On failure *refusal (the
// reason it is not used) or *error (the system's message) is set.
sys::UniqueFd openNamedOutput(const std::string &path, std::string *refusal, std::string *error) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    constexpr mode_t kMode = 0640;
    sys::UniqueFd fd;
    bool created = false;
    // Two rounds: the file may appear, or go, between the two opens.
    for (int round = 0; round < 2 && !fd; ++round) {
        fd.reset(::open(path.c_str(), kFlags));
        if (fd || errno != ENOENT)
            break;
        fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kMode));
        created = fd.valid();
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd) {
        if (errno == ELOOP)
            *refusal = "it is a symbolic link";
        else if (errno == ENXIO)  // a FIFO without a reader, a socket
            *refusal = "it is not a regular file";
        else
            *error = sys::errorText(errno);
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *error = sys::errorText(errno);
        return sys::UniqueFd();
    }
    if (created) {
        if ((st.st_mode & 07777) != kMode && ::fchmod(fd.get(), kMode) != 0) {
            *error = sys::errorText(errno);
            return sys::UniqueFd();
        }
    } else {
        std::string reasons;
        auto add = [&reasons](const std::string &reason) { reasons += (reasons.empty() ? "" : " and ") + reason; };
        if (!S_ISREG(st.st_mode))
            add("it is not a regular file");
        if (st.st_uid != ::geteuid())
            add("it belongs to user " + std::to_string(st.st_uid));
        if ((st.st_mode & 022) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            add(std::string("its mode ") + mode + " lets group or others write to it");
        }
        if (!reasons.empty()) {
            *refusal = reasons;
            return sys::UniqueFd();
        }
    }
    // Writes wait again; only the open had to not wait.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

sys::UniqueFd openCheckedOutput(const std::string &path, bool truncate, std::string *refusal, std::string *error) {
    sys::UniqueFd fd = openNamedOutput(path, refusal, error);
    // Emptied only once the checks have passed: a file they refuse is left
    // as it was.
    if (fd && truncate && ::ftruncate(fd.get(), 0) != 0) {
        *error = sys::errorText(errno);
        return sys::UniqueFd();
    }
    return fd;
}

namespace {

// Two writers in one event log would interleave their lines: the output may
// not be the file a running daemon writes (its lock beside the configured
// event log, or beside the output's name, is held). The daemon's id when it
// is, -1 otherwise.
pid_t daemonWriting(const std::string &outputPath, const std::string &configuredLog) {
    const auto output = sys::fileIdOf(outputPath);
    if (!output)
        return -1;
    for (const std::string &log : {configuredLog, sys::resolvedPath(outputPath)}) {
        pid_t holder = 0;
        if (sys::fileIdOf(log) == output && instanceRuns(instanceLockPath(log), &holder))
            return holder;
    }
    return -1;
}

std::string summaryOf(const BatchCounts &counts) {
    return std::to_string(counts.linesRead) + " lines read, " + std::to_string(counts.eventsWritten) +
           " events written, " + std::to_string(counts.duplicates) + " duplicates, " + std::to_string(counts.skipped) +
           " skipped";
}

}  // namespace

int runBatch(Logger &logger, const Config &config, const std::string &inputPath, const std::string &outputPath,
             unsigned threads) {
    LogConverter converter(logger);
    configureConverter(converter, config);
    const std::string &configuredLog = config.outputLog;
    struct stat in;
    sys::UniqueFd input = openInput(inputPath, &in);
    if (!input)
        return 1;
    // Reading one of its own logs, the run would feed on what it writes.
    auto refuse = [&](const OwnLog &own) {
        if (own.kind == OwnLog::Output)
            printError("input " + inputPath + " and output " + outputPath + " are the same file");
        else
            printError("input " + inputPath + " is " + own.describe());
        return 1;
    };
    const auto device = static_cast<uint64_t>(in.st_dev), inode = static_cast<uint64_t>(in.st_ino);
    if (OwnLog own = ownLogNamedBy(inputPath, outputPath))
        return refuse(own);
    if (OwnLog own = ownLogWithId(device, inode, outputPath, logger, nullptr))
        return refuse(own);
    const bool toStandardOutput = namesStandardOutput(outputPath);
    const std::string outputFile = toStandardOutput ? "/dev/stdout" : outputPath;
    if (pid_t daemon = daemonWriting(outputFile, configuredLog); daemon >= 0) {
        printError("output " + outputPath + " is the event log that the running daemon" +
                   (daemon > 0 ? " (pid " + std::to_string(daemon) + ")" : std::string()) +
                   " writes; stop vrex-log-converter.service first, or convert into another file with --output");
        return 1;
    }
    // The configured event log, named as configured, is the program's own
    // file and is opened as the daemon opens it; any other name is the
    // caller's and must pass openNamedOutput's checks.
    std::unique_ptr<LogWriter> opened;
    if (toStandardOutput) {
        opened =
            std::make_unique<LogWriter>(logger, outputPath, sys::UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)));
    } else if (outputPath == configuredLog) {
        opened = std::make_unique<LogWriter>(logger, outputPath, false, true);
    } else {
        std::string refusal, error;
        sys::UniqueFd fd = openNamedOutput(outputPath, &refusal, &error);
        if (!fd) {
            printError(refusal.empty() ? "cannot open output " + outputPath + ": " + error
                                       : "refusing output " + outputPath + ": " + refusal);
            return 1;
        }
        opened = std::make_unique<LogWriter>(logger, outputPath, std::move(fd));
    }
    LogWriter &writer = *opened;
    if (!writer.isOpen()) {
        printError("cannot open output " + outputPath + ": " + writer.lastError());
        return 1;
    }
    if (writer.writesTo(in.st_dev, in.st_ino))
        return refuse({OwnLog::Output, outputPath});

    logger.log(Logger::INFO, "Batch conversion of " + inputPath + " into " + outputPath);
    BatchCounts counts;
    std::string error;
    bool ok = convertStream(logger, converter, input.get(), inputPath, writer, counts, &error, convertThreads(threads));
    // The events counted as written are on the disk before the run says so.
    if (ok && !writer.sync(&error))
        ok = false;
    writer.closeFile();
    if (!ok) {
        printError(inputPath + ": " + error + " (after " + summaryOf(counts) + ")");
        logger.log(Logger::ERROR, "Batch conversion of " + inputPath + " failed: " + error);
        return 1;
    }
    std::string reasons;
    for (int r = 1; r < kSkipReasons; ++r)
        reasons += std::string(reasons.empty() ? "" : ", ") + skipReasonName(static_cast<SkipReason>(r)) + " " +
                   std::to_string(counts.byReason[r]);
    logger.log(Logger::INFO, "Batch conversion done: " + summaryOf(counts) + "; container records skipped: " + reasons);
    printError(inputPath + ": " + summaryOf(counts));
    return 0;
}

}  // namespace vrex
