// Questions about processes: whether one still runs, whether it runs this
// very program, and this host's name.
#pragma once

#include <sys/types.h>

#include <string>

namespace vrex::sys {

// True when pid names a running process (one this process may not signal
// included).
bool processRuns(pid_t pid);

// True when pid is a running process of this very program (its executable
// is the file this process runs); false when that cannot be told.
bool isThisProgram(pid_t pid);

// This host's name ("" when it cannot be had).
std::string hostName();

}  // namespace vrex::sys
