/*
 * Path string helpers, plus lookups of a path's file identity, its absolute form and the running
 * executable.
 */
#include "sysutil/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstdlib>
#include <memory>

namespace vrex::sys {

// "a/b" gives "a", "/x" gives "/" and "x" gives ".".
std::string directoryOf(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

std::string_view baseNameOf(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<FileId> fileIdOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// realpath is tried on the whole path first. For a name that does not exist yet, the result is the
// resolved directory plus the base name, and the path comes back unchanged when neither resolves.
std::string resolvedPath(const std::string &path) {
    auto resolve = [](const std::string &name, std::string *out) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(name.c_str(), nullptr), &std::free);
        if (real)
            *out = real.get();
        return real != nullptr;
    };
    std::string out;
    if (resolve(path, &out))
        return out;
    std::string dir;
    if (!resolve(directoryOf(path), &dir))
        return path;
    return (dir == "/" ? dir : dir + "/") + std::string(baseNameOf(path));
}

std::string currentExecutable() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink writes no terminating NUL, and a result that fills the buffer may be cut, so that
    // case yields an empty string.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vrex::sys
