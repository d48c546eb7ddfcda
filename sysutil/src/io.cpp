/*
 * Thin wrappers over read, write and pread that retry on EINTR, a gathered write that finishes
 * short writes, a bounded read, a guard for descriptors 0 to 2, and errno text. Each returns 0 or
 * an errno value rather than throwing.
 */
#include "sysutil/io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vrex::sys {

int writeAllParts(int fd, std::initializer_list<std::string_view> parts, size_t *written) {
    constexpr size_t kMaxParts = 8;
    iovec vec[kMaxParts];
    size_t count = 0;
    size_t done = 0;
    if (written)
        *written = 0;
    for (std::string_view part : parts) {
        // The count is checked before empty parts are dropped, so nine parts fail with EINVAL even
        // if some are empty, and nothing is written.
        if (count == kMaxParts)
            return EINVAL;
        if (!part.empty())
            vec[count++] = {const_cast<char *>(part.data()), part.size()};
    }
    for (iovec *next = vec; count > 0;) {
        ssize_t n = ::writev(fd, next, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;  // no progress and no error: never loop on it
        done += static_cast<size_t>(n);
        // On failure *written still holds the bytes that reached fd, so a caller can tell a
        // partial write from none.
        if (written)
            *written = done;
        // Skips what was written: whole parts, then the start of one.
        auto left = static_cast<size_t>(n);
        // Example: parts of 3 and 5 bytes and n = 4: the first part is passed (left 1), and the
        // second is advanced by 1 to its last 4 bytes.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return 0;
}

bool readUpTo(int fd, size_t limit, std::string *text) {
    char buf[65536];
    // One byte past the limit is read so that a caller can tell text longer than limit from text
    // of exactly that length. Bytes are appended to text, which is not cleared first.
    size_t left = limit + 1;
    while (left > 0) {
        ssize_t n = readOnce(fd, buf, std::min(sizeof buf, left));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text->append(buf, static_cast<size_t>(n));
        left -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t writeOnce(int fd, const void *data, size_t size) {
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t readOnce(int fd, void *buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t preadOnce(int fd, void *buffer, size_t size, off_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

int reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as EBADF is filled; any other fcntl error leaves
        // that number alone.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open returns the lowest free number: this one, as the lower ones are open.
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0)
            return errno;
        if (null != fd) {
            ::close(null);
            return EBADF;
        }
    }
    return 0;
}

std::string errorText(int err) {
    char buffer[256];
    // The GNU strerror_r returns the text, in buffer or in static storage.
    return ::strerror_r(err, buffer, sizeof buffer);
}

void printError(const char *label, int err) { std::fprintf(stderr, "%s: %s\n", label, errorText(err).c_str()); }

}  // namespace vrex::sys
