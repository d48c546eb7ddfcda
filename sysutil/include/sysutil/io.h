// Reads and writes that survive signals, and the text of a system error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vrex::sys {

// Writes the parts one after the other, in one write where the system
// allows, so that no part has to be copied to be joined to the others (at
// most 8 non-empty parts; more is EINVAL): an interrupted write is repeated
// and a short one continued. Returns 0, or the errno of the write that
// failed; *written (when given) is how many bytes reached fd, all of them
// or those before the failure.
int writeAllParts(int fd, std::initializer_list<std::string_view> parts, size_t *written = nullptr);

// Writes all of `text`, as writeAllParts writes one part.
inline int writeAll(int fd, std::string_view text, size_t *written = nullptr) {
    return writeAllParts(fd, {text}, written);
}
inline int writeAll(int fd, const void *data, size_t size) {
    return writeAll(fd, std::string_view(static_cast<const char *>(data), size));
}

// Appends to *text what fd holds, reading until its end or until more than
// limit bytes were read (then limit + 1 are kept, enough to tell). False,
// with errno set, when a read fails.
bool readUpTo(int fd, size_t limit, std::string *text);

// One write call, repeated only while it is interrupted before taking any
// byte. Returns what write returned (the count taken, possibly short; or -1
// with errno set).
ssize_t writeOnce(int fd, const void *data, size_t size);

// One read call, repeated only while it is interrupted. Returns what read
// returned.
ssize_t readOnce(int fd, void *buffer, size_t size);
// The same for one pread call at offset.
ssize_t preadOnce(int fd, void *buffer, size_t size, off_t offset);

// Puts /dev/null, opened read-only, on each of the descriptors 0, 1 and 2
// that is closed. Files the program opens later then cannot take those
// numbers and receive what is printed for standard output or error, while a
// write to a stream that was closed still fails (EBADF), as it would have.
// Returns 0, or the errno of the first failure.
int reserveStandardDescriptors();

// The system's text for errno value `err`.
std::string errorText(int err);

// "label: <text of err>" and a newline on standard error, as perror prints it.
void printError(const char *label, int err);

}  // namespace vrex::sys
