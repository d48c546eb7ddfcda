#include "write/file_span.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace vrex {

std::optional<FileSpan> openFileSpan(const std::string &path, bool noFollow) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    FileSpan span;
    span.fd = std::move(fd);
    span.device = static_cast<std::uint64_t>(st.st_dev);
    span.inode = static_cast<std::uint64_t>(st.st_ino);
    span.end = static_cast<std::uint64_t>(st.st_size);
    return span;
}

}  // namespace vrex
