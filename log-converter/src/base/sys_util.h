// The daemon's small system helpers, one of each: owners that close file
// descriptors, FILE streams and DIR streams whichever way a function ends, a
// write that finishes or fails, the system's error text, the pieces of a
// path, and the atomic replacement of a small file.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sysutil/trusted_dir.h"
#include "sysutil/unique_fd.h"

namespace vrex {

// A move-only owner of a file descriptor: closed when the owner goes away,
// so no error path can leak one. The shared helpers' own, which
// openTrustedDirectory returns.
using UniqueFd = sys::UniqueFd;

struct FileCloser {
    void operator()(std::FILE *stream) const { std::fclose(stream); }
};
// A FILE stream, flushed and closed when the owner goes away.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// This host's name ("" when it cannot be had).
std::string hostName();

// The system's message for an error number ("No such file or directory").
std::string errorText(int err);

// Writes every byte, resuming after interruptions and short writes. False,
// with errno set, when a write fails; *written (when given) is how many
// bytes reached fd, all of them or those before the failure.
bool writeAll(int fd, std::string_view text, std::size_t *written = nullptr);

// Writes the parts one after the other, in one write where the system
// allows, so that no part has to be copied to be joined to the others.
bool writeAllParts(int fd, std::initializer_list<std::string_view> parts);

// Appends to *text what fd holds, reading until its end or until more than
// limit bytes were read (then limit + 1 are kept, enough to tell). False,
// with errno set, when a read fails.
bool readUpTo(int fd, std::size_t limit, std::string *text);

// Which file a name leads to, after symbolic links: two names are of one
// file when both give the same identity.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId &) const = default;
};
// nullopt when the file cannot be examined (it does not exist, say).
std::optional<FileId> fileIdOf(const std::string &path);

// path made absolute with the symbolic links, "." and ".." of its directory
// resolved (and of the file itself when it exists), so that two spellings of
// one name compare equal even before the file is there.
std::string resolvedPath(const std::string &path);

// "/a/b/c" -> "/a/b"; "/c" -> "/"; "c" -> ".".
std::string directoryOf(const std::string &path);
// "/a/b/c" -> "c".
std::string baseNameOf(const std::string &path);

// The name of a temporary file written in place of the file called base:
// ".<base>.tmp.<pid>.<8 hex digits>". Nothing else is named that way, so
// what is left behind by a writer that was killed can be recognised.
// replaceFileIn names its temporary files with 16 hex digits (atomic_file.h).
std::string temporaryName(std::string_view base, pid_t pid, std::uint32_t random);
// A random number for such a name; from the clock when the kernel has no
// entropy yet (early boot), which keeps names of successive tries apart.
std::uint32_t randomNumber();
// True when name is exactly such a temporary name of base, with 8 hex digits
// or replaceFileIn's 16; *pid is its writer.
bool isTemporaryName(std::string_view name, std::string_view base, pid_t *pid);

// Replaces the file at path with content: a temporary file in the same
// directory is written, given mode, synced and renamed over path, then the
// directory is synced. On failure path is left as it was, the temporary
// file is removed and *error says why.
bool replaceFile(const std::string &path, std::string_view content, mode_t mode, std::string *error);
// The file replaced in a directory already open (and checked by
// openTrustedDirectory), and that directory opened without following links:
// the shared helpers' (sysutil/trusted_dir.h). replaceFile comes here.
using sys::openTrustedDirectory;
using sys::replaceFileIn;

// Removes the temporary files of path that writers no longer running left
// behind (killed between creating and renaming them). Returns their names.
std::vector<std::string> removeStaleTemporaries(const std::string &path);

// How a file the program owns (a log, the position, a lock) is opened.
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
// Opens (or creates) path under the rules. An invalid descriptor when it
// is refused (errno EPERM) or cannot be opened (*error says why; errno is
// ENOENT for a missing file that was not to be created).
UniqueFd openOwnFile(const std::string &path, const OwnFileRules &rules, std::string *warning, std::string *error);

// True when pid is a running process of this very program (its executable
// is the file this process runs); false when that cannot be told.
bool isThisProgram(pid_t pid);

}  // namespace vrex
