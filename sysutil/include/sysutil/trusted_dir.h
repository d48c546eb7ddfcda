// A directory whose files decide what a root program does (its lock, its
// metrics, its state), reached without following any link, and the atomic
// replacement of a small file relative to it: a path re-resolved later
// could lead somewhere else, so the descriptor is what stays.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sysutil/unique_fd.h"

namespace vrex::sys {

// Opens the directory dir and checks that nobody but this user can put a
// file of their own there: each level of its path is opened on its own with
// O_NOFOLLOW|O_DIRECTORY, none through a symbolic link, and the directory
// must be this user's (root's, for the programs) and writable neither by
// others nor by a group other than root's. Invalid, with *error saying why,
// when refused.
UniqueFd openTrustedDirectory(const std::string &dir, std::string *error);

// Replaces the file named by path's last component in the directory dirFd,
// already open (and checked, say, by openTrustedDirectory): a temporary
// file there (created without following links, named as atomic_file.h
// says) is written, given mode, synced and renamed over it, then the
// directory is synced. path is the file's whole name, for the messages. On
// failure the file is left as it was, the temporary file is removed and
// *error says why.
bool replaceFileIn(int dirFd, const std::string &path, std::string_view content, mode_t mode, std::string *error);

// replaceFileIn in the directory of path, opened by its name: for a file
// whose directory its owner chose (the follower's position).
bool replaceFileInDirectoryOf(const std::string &path, std::string_view content, mode_t mode, std::string *error);

}  // namespace vrex::sys
