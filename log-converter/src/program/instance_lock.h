// One daemon per event log: two would convert every audit line twice. The
// lock is held on a file of its own beside the event log for the daemon's
// whole run (rotation renames the event log, never the lock file), and the
// kernel drops it when the daemon ends, however it ends.
//
// flock works on any descriptor, a read-only one too, so whoever can open
// the lock file can hold it for ever: the file is root's, mode 0600, in a
// directory others cannot write, and anything else is refused. One that an
// earlier version left open to others may be open in another user's process
// already: it is replaced by a fresh file, held or not, so that such a
// descriptor locks nothing anybody waits for.
#pragma once

#include "sysutil/unique_fd.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace vrex {

// "<event log>.lock".
std::string instanceLockPath(const std::string &outputLog);

class InstanceLock {
public:
    enum class Result { Taken, HeldByAnother, Failed };

    // Takes the lock on path without waiting (the file is made 0600 when
    // missing) and writes this process's id into it, for an administrator
    // to read. The lock counts only while path names the file locked: when
    // another process has put a fresh file there meanwhile, it is taken
    // again (a few times at most). HeldByAnother: *holder is the running
    // instance's id, as the kernel's list of locks names the holder, or 0
    // when that holder is not a running instance of this program that has
    // the file open now (or this process may not look at the other's
    // descriptors). Failed: *error says why. *warnings
    // gets what was mended on the way (a lock file left open to others by an
    // earlier version, replaced).
    Result take(const std::string &path, pid_t *holder, std::vector<std::string> *warnings, std::string *error);

private:
    sys::UniqueFd fd_;
};

// The running instance that holds the lock on path (its id, as take()
// names it, or 0 when the holder is unknown), checked without taking the lock or making the file.
// False when nobody holds it (or there is no such file).
bool instanceRuns(const std::string &path, pid_t *holder);

}  // namespace vrex
