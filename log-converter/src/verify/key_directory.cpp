#include "verify/key_directory.h"

#include "base/event_text.h"
#include "sysutil/io.h"
#include "sysutil/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vrex {

namespace {

// A key file is a few lines; more is no key file.
constexpr std::size_t kMaxKeyFile = 4096;
// Links named one by one; the rest are counted.
constexpr std::size_t kMaxLinksNamed = 20;

// Reads the regular file name in the directory dirFd as a key into *key;
// the problem (shown as where), or "".
std::string readKeyFile(int dirFd, const std::string &name, const std::string &where,
                        std::optional<VerificationKey> *key) {
    // O_NOFOLLOW and the check after the open: the name may have been
    // swapped for a link or a FIFO since.
    sys::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    std::string text;
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !sys::readUpTo(fd.get(), kMaxKeyFile, &text))
        return "cannot read the key file " + where + ": " + sys::errorText(errno);
    if (!S_ISREG(st.st_mode))
        return "the key file " + where + " changed while it was read: no longer a regular file";
    *key = parseVerificationKey(text);
    wipeSecret(text.data(), text.size());
    if (!*key)
        return "the file " + where + " in the key directory is not a verification key of vrex-log-converter";
    return "";
}

}  // namespace

KeyDirectory::~KeyDirectory() {
    for (auto &[stream, entry] : byStream)
        wipeSecret(entry.key.key.data(), entry.key.key.size());
}

KeyDirectory readKeyDirectory(const std::string &dir) {
    KeyDirectory keys;
    const std::string shown = readable(dir);
    sys::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        keys.error = "cannot open the key directory " + shown + ": " + sys::errorText(errno);
        return keys;
    }
    // readdir's own descriptor; dirFd stays for the opens relative to it.
    const int listFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, int (*)(DIR *)> list(listFd >= 0 ? ::fdopendir(listFd) : nullptr, ::closedir);
    if (!list) {
        if (listFd >= 0)
            ::close(listFd);
        keys.error = "cannot read the key directory " + shown + ": " + sys::errorText(errno);
        return keys;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *e = ::readdir(list.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0) {
        keys.error = "cannot read the key directory " + shown + ": " + sys::errorText(errno);
        return keys;
    }
    // In the order of their names, so that what is said of them is the
    // same from run to run.
    std::sort(names.begin(), names.end());
    std::size_t links = 0;
    for (const std::string &name : names) {
        const std::string where = shown + "/" + readable(name);
        struct stat st {};
        if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            keys.error = "cannot read the key file " + where + ": " + sys::errorText(errno);
            return keys;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links <= kMaxLinksNamed)
                keys.notes.push_back("the key directory's " + where + " is a symbolic link: not followed, not read");
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        std::optional<VerificationKey> key;
        if (keys.error = readKeyFile(dirFd.get(), name, where, &key); !keys.error.empty())
            return keys;
        const auto [it, added] = keys.byStream.try_emplace(key->stream, KeyDirectory::Entry{name, *key});
        wipeSecret(key->key.data(), key->key.size());
        if (!added) {
            keys.error = "the key files " + shown + "/" + readable(it->second.file) + " and " + where +
                         " are both keys of stream " + it->first + ": one key per stream";
            return keys;
        }
    }
    if (links > kMaxLinksNamed)
        keys.notes.push_back("... and " + std::to_string(links - kMaxLinksNamed) +
                             " more symbolic links in the key directory " + shown + ": not followed, not read");
    if (keys.byStream.empty())
        keys.error = "no verification key in the key directory " + shown;
    return keys;
}

}  // namespace vrex
