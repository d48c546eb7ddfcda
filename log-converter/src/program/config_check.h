// --check-config: the configuration read as the start reads it, and the paths
// it names looked at as the start would use them, without changing anything
// (no lock taken, no file written, no directory made).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrex {

struct ConfigFinding {
    // An error stops the start; a warning is something the start works
    // around (an ignored line, a file it tightens, metrics it goes without).
    enum Severity { Warning, Error };
    Severity severity;
    std::string text;
};

// Every finding of the configuration at path, in the order of the file's
// lines and then of the start's checks. explicitPath: the path was given
// with --config, so a missing file is an error, not the defaults.
std::vector<ConfigFinding> checkConfiguration(const std::string &path, bool explicitPath);

// "vrex-log-converter: warning: TEXT" (or "error: "), its text escaped so
// that it reads as written, on one line.
std::string findingLine(ConfigFinding::Severity severity, std::string_view text);

// Prints each finding as one line on errFd ("warning: ..." or "error: ...",
// escaped), and on outFd one line saying whether the configuration is usable.
// Returns the exit status: 0 usable (warnings allowed), 1 not.
int runConfigCheck(const std::string &path, bool explicitPath, int outFd, int errFd);

}  // namespace vrex
