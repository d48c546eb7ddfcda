// The one lock type of the store, the tool and the core library: an
// exclusive (or, for readers, shared) flock on a file of its own that no other user can open, waited
// for within a bound. flock works on any descriptor, read-only ones included,
// so a lock file that another user could open (or had planted, or had pointed
// elsewhere with a symbolic link) would let that user hold every writer up for
// ever; and a wait without bound would let any holder do the same.
//
// The locks and their order (a process takes them only in this order, so no
// two processes can each hold one the other waits for; and as every wait is
// bounded, a mistake in the order would end in a failed call, not a hang):
//   1. the scene document's lock (core library: status and rule changes),
//   2. the kernel table's lock (core status changes, the tool's write, clear
//      and sync, the store's sync),
//   3. the store's lock beside the store file (the store's writers).
// Readers that want the three files as one consistent view (the tool's
// status) take the same locks shared, in the same order.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sysutil/clock.h"
#include "sysutil/unique_fd.h"

namespace vrex::sys {

// The step at which a lock could not be taken. Callers word their messages
// with lockFailureText.
enum class LockStep : uint8_t {
    None,              // locked
    MissingDirectory,  // the directory does not exist and was not to be made
    MissingFile,       // the lock file does not exist and was not to be made
    CreateDirectory,   // the missing directory could not be made
    OpenDirectory,     // the directory could not be opened (a symbolic link is refused here)
    UnsafeDirectory,   // the directory is not ours, or others may write in it
    Open,              // the lock file could not be opened or created
    UnsafeFile,        // the lock file is not a regular file of ours
    Tighten,           // a lock file of ours with another mode could not be set to 0600
    Replace,           // a lock file of ours open to others could not be replaced by a fresh one
    Lock,              // flock failed
    TimedOut,          // another holder kept the lock past the bound
    Unsettled,         // the path kept naming another file than the one just locked
};

struct LockResult {
    LockStep failed = LockStep::None;
    int err = 0;                          // the errno of the failed step (0 for the refusals)
    pid_t holder = 0;                     // TimedOut: the holder's process id, 0 when none was identified
    std::chrono::milliseconds waited{0};  // TimedOut: the bound that passed
    mode_t replacedFrom = 0;              // non-zero: the lock file had this mode and was replaced
    bool ok() const { return failed == LockStep::None; }
};

struct LockOptions {
    // How long to wait for another holder to let the lock go.
    std::chrono::milliseconds wait{0};
    // Make a missing directory (the last component only, as "/run/vrex" below
    // "/run") with mode 0700; else a missing directory is MissingDirectory.
    bool makeDirectory = true;
    // A shared lock (flock LOCK_SH): held by any number of readers at once,
    // excluding the exclusive holders. The same checks on the directory and
    // the file apply; a lock file replaced for being open to others is held
    // exclusively, as its fresh file is locked before it takes the name.
    bool shared = false;
    // Create a missing lock file (mode 0600); else a missing file is
    // MissingFile: a reader that must write nothing has no lock to wait for
    // when no writer has ever made the file.
    bool create = true;
    // What the wait is measured on; a test gives a clock it moves by hand
    // (the tries go on, a few milliseconds apart, until it has moved past).
    const SteadyTime *time = &realSteadyTime();
};

// A lock on a private file (exclusive unless LockOptions::shared), held until
// release or destruction.
//
// A missing lock file is created with mode 0600. Refused, with nothing
// changed: a directory that is a symbolic link, is owned by another user
// than the effective one (root, in the installed system) or is writable by
// group or others; a lock file that is a symbolic link, is not a regular file
// or is owned by another user. A regular lock file of the effective user that
// is open to group or others (left so by an earlier version) may be open in
// another user's process already, and a chmod would not take that descriptor
// away: such a file is replaced by a fresh 0600 file, whether or not it is
// held, and its old mode is reported in replacedFrom so that the caller warns.
// A descriptor on the old file then locks nothing anybody waits for.
//
// A lock counts only while the path names the file locked: after taking it,
// the path is looked up again, and when another process has put a fresh file
// there in the meantime, everything starts again (a few times at most, all
// within the one bound).
class FileLock {
public:
    FileLock() = default;
    LockResult acquire(const std::string &path, const LockOptions &options);
    bool held() const { return fd_.valid(); }
    void release() { fd_.reset(); }

private:
    UniqueFd fd_;
};

// Takes an exclusive flock on fd, trying again until `wait` has passed;
// interrupted tries are repeated. Returns 0, ETIMEDOUT past the bound, or
// the errno of another failure.
int lockExclusiveWithin(int fd, std::chrono::milliseconds wait, const SteadyTime &time = realSteadyTime());
// The same with a shared flock.
int lockSharedWithin(int fd, std::chrono::milliseconds wait, const SteadyTime &time = realSteadyTime());

// The processes that the text of /proc/locks lists as holding a flock on the
// inode (waiters, marked "->", are skipped): first those on `device`, then
// those on any other device, since on overlayfs the kernel lists the upper
// file system's device, not the one fstat gives. At most a few; none may be
// named before it is seen to have the file open (a listed id can be that of
// a process that has ended while a child keeps the descriptor).
std::vector<pid_t> flockHoldersIn(std::string_view procLocks, dev_t device, ino_t inode);

// The holder of the flock on the file open at fd: a process that the
// kernel's /proc/locks lists as holding it and that has the file open now;
// 0 when there is none, or none may be looked at. The kernel's list needs
// nothing from the holder (no id written into the file, no wait for one)
// and names it in the reader's own process id space.
pid_t flockHolderOf(int fd);

// The step at which putting a fresh lock file in the place of one open to
// others failed.
enum class FreshStep : uint8_t {
    None,          // the fresh file holds the name, locked
    Create,        // the fresh file could not be created
    Prepare,       // it could not be given its mode, locked or examined
    Exchange,      // it could not be put in the place of the old one
    Examine,       // what the exchange brought back could not be examined
    KeptChanging,  // other processes kept changing the name
    Again,         // another process put a fresh file there first: start again
};

struct FreshLockFile {
    UniqueFd fd;  // the fresh file, locked exclusively, now at the name
    FreshStep failed = FreshStep::None;
    int err = 0;       // the errno of the failed step
    std::string temp;  // the fresh file's name before it took the lock's
};

// Puts a fresh 0600 file in the place of the lock file `name` in the
// directory dirFd, found open to group or others: a descriptor another user
// opened on the old one then locks nothing anybody waits for. The fresh file
// is locked before it takes the name, so that nobody who opens it there can
// count it as theirs first. The swap is one atomic exchange, and what it
// brings back is looked at before anything is thrown away: a file open to
// others is removed; anything else (a fresh lock file another process put
// there a moment earlier, which it may hold) goes back, with Again. The
// fresh file is named as a temporary file of `name` (atomic_file.h), so
// that one a killed process left behind is swept as such.
FreshLockFile replaceOpenLockFile(int dirFd, const std::string &name);

// What failed, for a message: "mkdir /run/vrex: Permission denied", or
// "gave up after 30 s waiting for the lock /run/vrex/x.lock held by process 812".
std::string lockFailureText(const std::string &path, const LockResult &result);

// The warning for a lock file that was replaced, or "" when none was.
std::string lockWarningText(const std::string &path, const LockResult &result);

}  // namespace vrex::sys
