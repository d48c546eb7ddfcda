/*
 * Takes a file lock with a bounded wait and turns the outcome into a Status.
 */
#include "zorva_scene_document/locks.h"

#include "common/output.h"

namespace zorva::scene {

Status takeLock(vrex::sys::FileLock &lock, const std::string &path, std::string_view what,
                std::chrono::milliseconds wait) {
    // An empty path means no lock is wanted; it succeeds without locking anything.
    if (path.empty())
        return {};
    vrex::sys::LockResult locked = lock.acquire(path, vrex::sys::LockOptions{wait});
    // The warning is printed even when the lock was taken.
    if (std::string warning = vrex::sys::lockWarningText(path, locked); !warning.empty())
        printLine("WARN: " + warning);
    if (locked.ok())
        return {};
    std::string text = vrex::sys::lockFailureText(path, locked);
    std::string context = "failed to lock " + std::string(what);
    // Only a timeout gets its own kind; every other failure has none and so reports the system
    // code.
    if (locked.failed == vrex::sys::LockStep::TimedOut)
        return Error(ErrorKind::LockTimedOut, std::move(text)).context(std::move(context));
    return Error::foreign(std::move(text)).context(std::move(context));
}

}  // namespace zorva::scene
