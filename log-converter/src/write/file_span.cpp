/*
 * Opens a regular file as a span over its whole length, and reads bytes from it at an offset,
 * looping until the count is met or a read ends.
 */
#include "write/file_span.h"

#include "base/file_place.h"
#include "sysutil/io.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace vrex {

std::optional<FileSpan> openFileSpan(const std::string &path, bool noFollow) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    FileSpan span;
    span.fd = std::move(fd);
    span.id() = statFileId(st);
    // The size at open: bytes appended afterwards lie past end.
    span.end = static_cast<std::uint64_t>(st.st_size);
    return span;
}

std::size_t FileSpan::readAt(std::uint64_t at, char *into, std::size_t size) const {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = sys::preadOnce(fd.get(), into + got, size - got, static_cast<off_t>(at + got));
        // Zero means the file's end and a negative value means a failure; either stops the loop,
        // and the bytes read so far are returned.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace vrex
