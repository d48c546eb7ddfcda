/*
 * Decides whether an input is one of the program's own logs, checking the diagnostic log before
 * the output log. ownLogNamedBy compares resolved names and then device and inode; ownLogWithId
 * compares an open file's id with the files at the configured names and with those the logger and
 * writer hold open.
 */
#include "program/own_logs.h"

#include "program/config.h"
#include "write/log_writer.h"
#include "base/logger.h"
#include "sysutil/path.h"

namespace vrex {

namespace {

bool sameFile(const std::string &a, const std::string &b) {
    // Equal resolved names match even when no file exists there; otherwise both ids must be found
    // and be equal.
    if (sys::resolvedPath(a) == sys::resolvedPath(b))
        return true;
    auto idA = sys::fileIdOf(a);
    auto idB = sys::fileIdOf(b);
    return idA && idB && *idA == *idB;
}

}  // namespace

std::string OwnLog::describe() const {
    switch (kind) {
    case Diagnostic:
        return "the diagnostic log " + path;
    case Output:
        return "the output log " + path;
    case None:
        break;
    }
    // None describes as an empty string.
    return {};
}

OwnLog ownLogNamedBy(const std::string &input, const std::string &outputLog) {
    if (sameFile(input, kDiagnosticLogPath))
        return {OwnLog::Diagnostic, kDiagnosticLogPath};
    if (sameFile(input, outputLog))
        return {OwnLog::Output, outputLog};
    return {};
}

OwnLog ownLogWithId(std::uint64_t device, std::uint64_t inode, const std::string &outputLog, Logger &logger,
                    const LogWriter *writer) {
    const sys::FileId id{device, inode};
    const auto dev = static_cast<dev_t>(device);
    const auto ino = static_cast<ino_t>(inode);
    // The logger's own open file is checked as well, so the file it still writes to matches even
    // after its name leads elsewhere.
    if (sys::fileIdOf(kDiagnosticLogPath) == id || logger.writesTo(dev, ino))
        return {OwnLog::Diagnostic, kDiagnosticLogPath};
    if (sys::fileIdOf(outputLog) == id || (writer && writer->writesTo(dev, ino)))
        return {OwnLog::Output, outputLog};
    return {};
}

}  // namespace vrex
