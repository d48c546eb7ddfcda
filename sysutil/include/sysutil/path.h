// Splitting a path into its directory and its name, and telling which file
// a name leads to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrex::sys {

// The directory that holds `path`: "." when the path has no slash, "/" for a
// name directly below the root, else everything before the last slash.
std::string directoryOf(std::string_view path);

// The name after the last slash (the whole path when it has none).
std::string_view baseNameOf(std::string_view path);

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

// The path of this process's program (/proc/self/exe), empty when it cannot
// be read.
std::string currentExecutable();

}  // namespace vrex::sys
