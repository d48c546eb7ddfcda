/*
 * Opens or creates a file and then judges the opened descriptor rather than the name. openOrCreate
 * reports whether this call made the file. openOwnFile then fixes a new file's mode, or checks
 * that an existing one is a regular file of the effective user reached through no symbolic link.
 * It then either refuses the file or strips its forbidden mode bits with a warning.
 */
#include "sysutil/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sysutil/io.h"

namespace vrex::sys {

// A plain open comes first, and on ENOENT an exclusive create follows. If that create gets EEXIST,
// another process made the file in between, so a second round opens it. *created is true only when
// the exclusive create succeeded.
UniqueFd openOrCreate(const std::string &path, int flags, mode_t mode, bool create, bool *created) {
    UniqueFd fd;
    *created = false;
    for (int round = 0; round < 2 && !fd; ++round) {
        fd.reset(::open(path.c_str(), flags));
        if (fd || errno != ENOENT || !create)
            break;
        fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
        *created = fd.valid();
        if (!fd && errno != EEXIST)
            break;
    }
    return fd;
}

UniqueFd openOwnFile(const std::string &path, const OwnFileRules &rules, std::string *warning, std::string *error) {
    bool created = false;
    UniqueFd fd =
        openOrCreate(path, rules.flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, rules.mode, rules.create, &created);
    if (!fd) {
        const int err = errno;
        *error = "cannot open " + path + ": " + errorText(err);
        errno = err;
        return fd;
    }
    // Reads and writes wait again; only the open had to not wait.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *error = "cannot examine " + path + ": " + errorText(errno);
        return UniqueFd();
    }
    if (created) {
        // The umask took bits away: the mode is the code's, not the caller's.
        if ((st.st_mode & 07777) != rules.mode && ::fchmod(fd.get(), rules.mode) != 0) {
            *error = "cannot set the mode of " + path + ": " + errorText(errno);
            return UniqueFd();
        }
        return fd;
    }
    struct stat link {};
    // The file also counts as linked when the name can no longer be examined, or when it now names
    // a different file than the one opened.
    const bool linked = ::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode) || link.st_ino != st.st_ino ||
                        link.st_dev != st.st_dev;
    const bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !linked;
    const mode_t extra = st.st_mode & rules.forbidden;
    // For example, forbidden 077 and mode 0644 give extra 044. A file that is not ours is then
    // refused even without strict, while one of ours is tightened below to 0600.
    if ((rules.strict || extra) && !ours) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "refusing " + path + ": " +
                 (linked                     ? std::string("it is a symbolic link")
                  : !S_ISREG(st.st_mode)     ? std::string("it is not a regular file")
                  : st.st_uid != ::geteuid() ? "it belongs to user " + std::to_string(st.st_uid)
                                             : std::string("it cannot be examined")) +
                 (extra ? std::string(" and its mode ") + mode + " lets others in" : std::string());
        errno = EPERM;
        return UniqueFd();
    }
    if (extra) {
        const mode_t tight = st.st_mode & 07777 & ~rules.forbidden;
        if (::fchmod(fd.get(), tight) != 0) {
            *error = "cannot tighten the mode of " + path + ": " + errorText(errno);
            return UniqueFd();
        }
        char text[64];
        std::snprintf(text, sizeof text, " was mode %04o, open to others; made %04o",
                      static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(tight));
        *warning = path + text;
    }
    return fd;
}

}  // namespace vrex::sys
