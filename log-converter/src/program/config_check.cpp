#include "program/config_check.h"

#include "base/event_text.h"
#include "sysutil/io.h"
#include "sysutil/path.h"
#include "sysutil/trusted_dir.h"
#include "program/config.h"
#include "program/daemon.h"
#include "program/own_logs.h"

#include "runtime_client/socket_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace vrex {

namespace {

using Findings = std::vector<ConfigFinding>;

void error(Findings &found, std::string text) { found.push_back({ConfigFinding::Error, std::move(text)}); }
void warning(Findings &found, std::string text) { found.push_back({ConfigFinding::Warning, std::move(text)}); }

// What stands at path (lstat, or stat when follow); nullopt with errno set
// when nothing can be found there.
std::optional<struct stat> statOf(const std::string &path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return std::nullopt;
    return st;
}

// The audit log may be absent until the audit daemon writes it, and without
// its directory the follower polls; anything but a regular file is refused,
// and so is one of the daemon's own logs.
void checkInput(Findings &found, const Config &config) {
    const std::string &input = config.inputLog;
    const std::string dir = sys::directoryOf(input);
    std::optional<struct stat> st = statOf(dir, true);
    if (!st && errno == ENOENT)
        warning(found, "input_log " + input + ": its directory " + dir +
                           " does not exist; nothing is read until the file appears");
    else if (!st)
        error(found, "input_log " + input + ": " + dir + ": " + sys::errorText(errno));
    else if (!S_ISDIR(st->st_mode))
        error(found, "input_log " + input + ": " + dir + " is not a directory");
    if (std::optional<struct stat> file = statOf(input, true); file && !S_ISREG(file->st_mode))
        error(found, "input_log " + input + " is not a regular file");
    if (OwnLog own = ownLogNamedBy(input, config.outputLog))
        error(found, "input_log " + input + " is " + own.describe());
}

// The event log's directory also holds the instance lock: nobody but root
// may be able to write it. An existing event log open to writes by others is
// tightened when it is root's, refused otherwise.
void checkOutput(Findings &found, const Config &config) {
    const std::string &output = config.outputLog;
    std::string why;
    if (!sys::openTrustedDirectory(sys::directoryOf(output), &why)) {
        error(found, "output_log " + output + ": " + why);
        return;
    }
    std::optional<struct stat> link = statOf(output, false), file = statOf(output, true);
    if (!link)
        return;
    if (!file) {
        error(found, "output_log " + output + ": " + sys::errorText(errno));
        return;
    }
    if (!S_ISREG(file->st_mode)) {
        error(found, "output_log " + output + " is not a regular file");
        return;
    }
    if ((file->st_mode & 022) == 0)
        return;
    if (S_ISLNK(link->st_mode) || file->st_uid != ::geteuid())
        error(found, "output_log " + output + " may be written by group or others and is not this user's own file");
    else
        warning(found, "output_log " + output + " may be written by group or others; the start takes that away");
}

// The start makes the last level of the position file's directory; the file
// itself must be this user's regular file, reached without a link.
void checkPosition(Findings &found, const Config &config) {
    const std::string &position = config.positionFile;
    if (position.empty())
        return;
    const std::string dir = sys::directoryOf(position);
    std::optional<struct stat> st = statOf(dir, true);
    if (!st && errno == ENOENT) {
        const std::string parent = sys::directoryOf(dir);
        std::optional<struct stat> above = statOf(parent, true);
        if (!above || !S_ISDIR(above->st_mode))
            error(found, "position_file " + position + ": " + dir + " does not exist and cannot be made: " + parent +
                             (above ? " is not a directory" : ": " + sys::errorText(errno)));
        return;
    }
    if (!st) {
        error(found, "position_file " + position + ": " + dir + ": " + sys::errorText(errno));
        return;
    }
    if (!S_ISDIR(st->st_mode)) {
        error(found, "position_file " + position + ": " + dir + " is not a directory");
        return;
    }
    std::optional<struct stat> file = statOf(position, false);
    if (!file)
        return;
    if (S_ISLNK(file->st_mode))
        error(found, "position_file " + position + " is a symbolic link");
    else if (!S_ISREG(file->st_mode))
        error(found, "position_file " + position + " is not a regular file");
    else if (file->st_uid != ::geteuid())
        error(found, "position_file " + position + " is owned by uid " + std::to_string(file->st_uid) +
                         ", not this user");
    else if (file->st_mode & 077)
        warning(found, "position_file " + position + " is open to group or others; the start takes that away");
}

// The seal's keys are kept beside the position file, in a directory only
// this user may write (made by the start when missing).
void checkSeal(Findings &found, const Config &config) {
    if (config.sealInvalid) {
        error(found, "seal takes \"true\" or \"false\"; the daemon does not start on anything else");
        return;
    }
    if (!config.seal)
        return;
    if (config.outputFormat != OutputFormat::Json || config.positionFile.empty()) {
        error(found, "seal = true needs output_format = json and a position_file: the seal's records are JSON "
                     "records, and its keys are kept beside the position");
        return;
    }
    const std::string dir = sys::directoryOf(config.positionFile);
    std::string why;
    if (statOf(dir, true) && !sys::openTrustedDirectory(dir, &why))
        error(found, "seal: the position file's directory: " + why);
}

void checkRuntime(Findings &found, const Config &config) {
    if (config.runtimeSocket.empty())
        return;
    if (std::string why = runtime::checkSocketPath(config.runtimeSocket); !why.empty())
        error(found, "runtime_socket " + config.runtimeSocket + ": " + why);
    if (config.outputFormat != OutputFormat::Json)
        warning(found, "runtime_socket is set, but the line format carries no container names: the runtime is not "
                       "asked");
}

// A metrics file that is one of the daemon's files would destroy it; one
// that cannot be written leaves the daemon running without metrics.
void checkMetrics(Findings &found, const Config &config) {
    const std::string &metrics = config.metricsFile;
    if (metrics.empty())
        return;
    if (std::string clash = metricsFileClash(config); !clash.empty()) {
        error(found, "metrics_file " + metrics + " is " + clash);
        return;
    }
    std::string why;
    if (!sys::openTrustedDirectory(sys::directoryOf(metrics), &why))
        warning(found, "metrics_file " + metrics + ": " + why + "; the daemon runs without metrics until it can "
                       "write them");
}

std::string countOf(std::size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

std::vector<ConfigFinding> checkConfiguration(const std::string &path, bool explicitPath) {
    Findings found;
    std::vector<std::string> warnings;
    ConfigSource source = ConfigSource::Read;
    const Config config = loadConfig(path, &warnings, &source);
    if (source == ConfigSource::Missing) {
        if (explicitPath)
            error(found, "configuration " + path + " not found");
        else
            warning(found, "configuration " + path + " not found; the defaults apply");
    }
    // A file that cannot be read is not the configuration it was meant to be,
    // even though the start would go on with the defaults.
    for (std::string &w : warnings)
        found.push_back({source == ConfigSource::Unreadable ? ConfigFinding::Error : ConfigFinding::Warning,
                         std::move(w)});
    for (const std::string &key : config.conflictingKeys)
        error(found, key + " is set more than once with different values; keep the one meant");
    checkInput(found, config);
    checkOutput(found, config);
    checkPosition(found, config);
    checkSeal(found, config);
    checkRuntime(found, config);
    checkMetrics(found, config);
    return found;
}

std::string findingLine(ConfigFinding::Severity severity, std::string_view text) {
    std::string line = severity == ConfigFinding::Error ? "vrex-log-converter: error: " : "vrex-log-converter: warning: ";
    appendReadable(&line, text);
    line.push_back('\n');
    return line;
}

int runConfigCheck(const std::string &path, bool explicitPath, int outFd, int errFd) {
    const std::vector<ConfigFinding> found = checkConfiguration(path, explicitPath);
    std::size_t errors = 0;
    std::string lines;
    for (const ConfigFinding &f : found) {
        errors += f.severity == ConfigFinding::Error;
        lines += findingLine(f.severity, f.text);
    }
    sys::writeAll(errFd, lines);
    std::string verdict;
    appendReadable(&verdict, path);
    verdict += errors > 0 ? ": not usable, " + countOf(errors, "error") + ", " : ": usable, ";
    verdict += countOf(found.size() - errors, "warning") + "\n";
    sys::writeAll(outFd, verdict);
    return errors > 0 ? 1 : 0;
}

}  // namespace vrex
