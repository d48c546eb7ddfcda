// One daemon per event log: two would convert every audit line twice. The
// lock is held on a file of its own beside the event log for the daemon's
// whole run (rotation renames the event log, never the lock file), and the
// kernel drops it when the daemon ends, however it ends. flock works on a
// read-only descriptor, so a lock file any user could open would let that
// user keep every daemon from starting: it is open to its owner alone.
#pragma once

#include "sys_util.h"

#include <string>
#include <sys/types.h>

namespace vrex {

// "<event log>.lock".
std::string instanceLockPath(const std::string &outputLog);

class InstanceLock {
public:
    enum class Result { Taken, HeldByAnother, Failed };

    // Takes the lock on path and writes this process's id into the file. The
    // lock follows the rules of every lock of the system (the daemon keeps
    // its own copy of them): a file of the effective user (root) made 0600,
    // in a directory owned by that user that nobody else may write in; a
    // symbolic link, a file that is not regular or belongs to another user,
    // and such a directory are refused (Failed, *error says why). A lock file
    // of ours left open to others by an earlier version is narrowed to 0600
    // and *warning says so ("" otherwise). HeldByAnother: *holder is the
    // running instance's id (0 when it has not written it yet). The lock is
    // tried once: a second daemon does not wait for the first.
    Result take(const std::string &path, pid_t *holder, std::string *error, std::string *warning);

private:
    UniqueFd fd_;
};

}  // namespace vrex
