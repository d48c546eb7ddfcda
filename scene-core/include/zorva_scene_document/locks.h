// The core library's locks, taken in this order (sysutil/lock_file.h gives
// the order of every lock of the system and why it cannot deadlock): the
// scene document's, held through a whole status or rule change; then, for
// status changes, the kernel table's, shared with container-policy-tool and
// the store library. Both are vrex::sys::FileLock files under /run/vrex, a
// directory only root can write in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sysutil/lock_file.h"
#include "zorva_scene_document/error.h"

namespace zorva::scene {

// How long a change waits for a lock before it gives up (-18) and changes
// nothing. The longest legitimate hold is a rule change on the largest
// document the library reads (32 MiB): load, save, policy text, the plugin
// manager's merge and the interpreter's compilation of the whole policy. With
// 621,303 short paths in one list an add took 13.5 s and a remove 16.1 s in
// the sanitizer build with the interpreter stand-in, on a 2-core machine
// under a load of 8 (a release build takes a fraction of that). 60 s leaves
// room for a slower real interpreter.
inline constexpr std::chrono::milliseconds kLockWait{60'000};

// Takes the lock at `path` within `wait`. `what` names it in the message:
// "failed to lock <what>: gave up after 30 s waiting for the lock ... held
// by process 812" (a process is named only while it has the lock file open).
// A timeout is ErrorKind::LockTimedOut (-18); a lock file that is refused, or
// any other failure, is a file error (1). A lock file that was open to others
// and has been replaced by a fresh one is reported in a WARN line. An empty path takes
// no lock (tests of one writer).
Status takeLock(vrex::sys::FileLock &lock, const std::string &path, std::string_view what,
                std::chrono::milliseconds wait);

}  // namespace zorva::scene
