// Opening a file a root program owns (a log, a position, a lock) so that
// no other user can hold it open, whatever the umask or an earlier version
// left behind.
#pragma once

#include <sys/types.h>

#include <string>

#include "sysutil/unique_fd.h"

namespace vrex::sys {

// How a file the program owns is opened.
struct OwnFileRules {
    // O_RDONLY, O_WRONLY | O_APPEND, O_RDWR...: O_CLOEXEC and O_NOCTTY are
    // added, and the open never blocks (a FIFO without a reader fails).
    int flags = 0;
    // Created with exactly this mode, whatever the umask.
    mode_t mode = 0600;
    // An existing file with any of these bits is tightened (the bits are
    // taken away, with *warning set) when it is a regular file owned by this
    // user and not a symbolic link; anything else with them is refused.
    mode_t forbidden = 077;
    bool create = true;
    // Refused whatever its mode when it is not a regular file owned by this
    // user reached without a symbolic link.
    bool strict = false;
};

// Opens path with flags or, when it is missing and create is true, creates
// it exclusively with mode (the umask may still take bits away): in two
// rounds, as the file may appear, or go, between the two opens. *created
// says which; an invalid descriptor, with errno set, on failure.
UniqueFd openOrCreate(const std::string &path, int flags, mode_t mode, bool create, bool *created);

// Opens (or creates) path under the rules. An invalid descriptor when it
// is refused (errno EPERM) or cannot be opened (*error says why; errno is
// ENOENT for a missing file that was not to be created).
UniqueFd openOwnFile(const std::string &path, const OwnFileRules &rules, std::string *warning, std::string *error);

}  // namespace vrex::sys
