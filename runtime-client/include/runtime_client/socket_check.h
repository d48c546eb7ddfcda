// The check a container runtime's API socket must pass before anything is
// asked of it: the answers name containers in the event log and in the
// tool's output, so whoever can put a socket at that path, or listen on the
// one there, could make them say anything.
#pragma once

#include <string>

namespace vrex::runtime {

// Empty when `path` is acceptable, otherwise one line saying why not.
// Acceptable: an absolute path of at most 107 bytes, without "." or ".."
// components, every directory on the way (from "/") a real directory (not
// a symbolic link) owned by root that neither group nor others may write,
// and at its end a socket (not a symbolic link) owned by root that others
// may not write. The socket's group may be any (root:docker 0660 is fine).
// Each directory is opened below the one before it, without following links,
// so that a check cannot be walked around by changing the path half way.
std::string checkSocketPath(const std::string &path);

}  // namespace vrex::runtime
