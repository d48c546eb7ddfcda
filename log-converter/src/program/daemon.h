// The daemon's run: follow the input log until SIGINT or SIGTERM.
#pragma once

#include "program/config.h"

#include <string>

namespace vrex {

class Logger;

// Runs the daemon in the foreground, its converter set up as config says,
// logging to logger (already initialised). Returns the process exit status.
int runDaemon(const Config &config, Logger &logger);

// The metrics file may be none of the files the daemon reads or writes: its
// replacement would destroy them. The file it is ("the input log PATH"...),
// "" when none.
std::string metricsFileClash(const Config &config);

}  // namespace vrex
