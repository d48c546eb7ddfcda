// The daemon's run: follow the input log until SIGINT or SIGTERM.
#pragma once

#include "program/config.h"
#include "program/daemon_start.h"

#include <string>

namespace vrex {

class Logger;

// Runs the daemon in the foreground, its converter set up as config says,
// logging to logger (already initialised). Returns the process exit status.
int runDaemon(const Config &config, Logger &logger);

}  // namespace vrex
