/*
 * Replaces a file by writing a temporary beside it and renaming that over the target, all relative
 * to a directory descriptor. Also opens a directory one level at a time without following symbolic
 * links, and refuses a directory that other users could write into.
 */
#include "sysutil/trusted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sysutil/atomic_file.h"
#include "sysutil/io.h"
#include "sysutil/path.h"

namespace vrex::sys {

namespace {

// After this many name collisions the create gives up, returning an invalid descriptor with errno
// EEXIST.
constexpr int kCreateAttempts = 100;

// Creates a fresh temporary file for base in the directory dirFd; sets
// *temp to its name there.
UniqueFd createTemporaryIn(int dirFd, std::string_view base, std::string *temp) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        *temp = temporaryNameOf(base);
        UniqueFd fd(
            ::openat(dirFd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (fd || errno != EEXIST)
            return fd;
    }
    return UniqueFd();
}

}  // namespace

bool replaceFileIn(int dirFd, const std::string &path, std::string_view content, mode_t mode, std::string *error) {
    const std::string base(baseNameOf(path));
    // Holds everything before the base name, slash included, and is used only in messages:
    // "conf/a.xml" gives "conf/", so the temporary shows as "conf/" plus its name.
    const std::string prefix = path.substr(0, path.size() - base.size());
    std::string temp;
    UniqueFd fd = createTemporaryIn(dirFd, base, &temp);
    if (!fd) {
        *error = "cannot create a temporary file for " + path + ": " + errorText(errno);
        return false;
    }
    // Closes the temporary before removing it. err is taken by value so the cleanup calls cannot
    // change what is reported.
    auto fail = [&](const char *what, int err) {
        *error = std::string(what) + " " + prefix + temp + ": " + errorText(err);
        fd.reset();
        ::unlinkat(dirFd, temp.c_str(), 0);
        return false;
    };
    // The mode is set explicitly so that it holds whatever the umask was when the temporary was
    // created 0600.
    if (::fchmod(fd.get(), mode) != 0)
        return fail("cannot set the mode of", errno);
    if (int err = writeAll(fd.get(), content.data(), content.size()); err != 0)
        return fail("cannot write", err);
    // The data is synced before the rename, so after the rename the content is already on disk.
    if (::fsync(fd.get()) != 0)
        return fail("cannot sync", errno);
    // The result of close is checked because close can report a write error.
    if (fd.close() != 0)
        return fail("cannot close", errno);
    if (::renameat(dirFd, temp.c_str(), dirFd, base.c_str()) != 0) {
        *error = "cannot rename " + prefix + temp + " to " + path + ": " + errorText(errno);
        ::unlinkat(dirFd, temp.c_str(), 0);
        return false;
    }
    // The rename is durable once the directory is synced; a failure here
    // leaves a complete file in place, so it is not reported.
    ::fsync(dirFd);
    return true;
}

bool replaceFileInDirectoryOf(const std::string &path, std::string_view content, mode_t mode, std::string *error) {
    UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        *error = "cannot open the directory of " + path + ": " + errorText(errno);
        return false;
    }
    return replaceFileIn(dir.get(), path, content, mode, error);
}

UniqueFd openTrustedDirectory(const std::string &dir, std::string *error) {
    // Each level opened on its own, none of them through a symbolic link.
    UniqueFd fd(::open(!dir.empty() && dir.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string_view rest = dir;
    while (fd && !rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        // Empty names, which come from leading, doubled or trailing slashes, are skipped.
        if (name.empty())
            continue;
        fd.reset(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) {
        const int err = errno;
        *error = "cannot open the directory " + dir + ": " + errorText(err) +
                 (err == ELOOP || err == ENOTDIR ? " (a symbolic link is not followed)" : "");
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *error = "cannot examine the directory " + dir + ": " + errorText(errno);
        return UniqueFd();
    }
    // Only the last directory opened is checked. A group-writable one passes when its group is gid
    // 0.
    const char *why = st.st_uid != ::geteuid()                     ? "is owned by another user"
                      : (st.st_mode & S_IWOTH)                     ? "is writable by others"
                      : ((st.st_mode & S_IWGRP) && st.st_gid != 0) ? "is writable by a group other than root's"
                                                                   : nullptr;
    if (why) {
        *error = "the directory " + dir + " " + why + ": another user could put any file in its place";
        return UniqueFd();
    }
    return fd;
}

}  // namespace vrex::sys
