// Saved follower position: its text, the atomic replacement of the file, and
// the fingerprint that tells whether a file still holds the content the
// position was taken in.
#include "follow/position.h"

#include "follow/saved_text.h"
#include "sysutil/io.h"
#include "sysutil/path.h"
#include "sysutil/trusted_dir.h"
#include "sysutil/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vrex {

namespace {

constexpr std::string_view kHeader = "vrex-log-converter position 3\n";
constexpr std::string_view kHeader2 = "vrex-log-converter position 2\n";
// Longest text a position may have: room for a consumer state of more than
// 60 KiB (the converter's takes at most 34 KiB) and the fixed lines.
// Anything longer is not ours.
constexpr std::size_t kMaxPositionText = 64 * 1024;
constexpr std::string_view kCheck = "check ";
// "check " and 32 hexadecimal digits, and the newline.
constexpr std::size_t kCheckLine = 39;

// Content digests and the check are taken under a fixed key: a later
// process must compute the same ones.
const KeyDigester &contentDigester() {
    static const KeyDigester digester(
        KeyDigester::Key{'v', 'r', 'e', 'x', ' ', 'p', 'o', 's', 'i', 't', 'i', 'o', 'n', ' ', 'v', '2'});
    return digester;
}

std::optional<SavedPosition> parseOlderForm(std::string_view text) {
    // "<device> <inode> <offset>\n", numbers as the older writer wrote them
    // (it wrote no leading zeros, but its reader took them).
    SavedTextReader in(text);
    SavedPosition saved;
    FilePosition &p = saved.position;
    constexpr auto loose = SavedTextReader::Zeros::Allowed;
    if (text.size() > 64 || !readPlace(in, '\n', &p, &p.offset, loose) || !in.atEnd())
        return std::nullopt;
    return saved;
}

std::string systemError(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + sys::errorText(errno);
}

// Reads exactly length bytes at offset; false when the file has fewer.
bool readExactly(int fd, std::uint64_t offset, std::size_t length, std::string *bytes) {
    bytes->resize(length);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, bytes->data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool digestAt(int fd, std::uint64_t offset, std::size_t length, KeyDigest *digest) {
    std::string bytes;
    if (!readExactly(fd, offset, length, &bytes))
        return false;
    *digest = contentDigester().digest(bytes);
    return true;
}

}  // namespace

std::string positionCheck(std::string_view body) { return hexOf(contentDigester().digest(body)); }

std::string formatPosition(const SavedPosition &saved) {
    const FilePosition &p = saved.position;
    std::string numbers = placeText(p, p.offset);
    if (!saved.fingerprint)
        return numbers + "\n";
    std::string text(kHeader);
    text += "input " + numbers + "\n";
    text += fingerprintLines("", *saved.fingerprint);
    text += saved.consumerState;
    const std::string check = positionCheck(text);
    return text.append(kCheck).append(check).append("\n");
}

std::optional<SavedPosition> parsePosition(std::string_view text) {
    if (text.size() > kMaxPositionText)
        return std::nullopt;
    SavedTextReader in(text);
    if (!in.literal(kHeader) && !in.literal(kHeader2))
        return parseOlderForm(text);
    SavedPosition saved;
    FilePosition &p = saved.position;
    if (!in.literal("input ") || !readPlace(in, '\n', &p, &p.offset) ||
        !readFingerprint(in, "", p.offset, &saved.fingerprint.emplace()))
        return std::nullopt;
    // The check is the last line; the consumer's state, whatever it holds,
    // is the lines between the fingerprint and it.
    if (text.size() < in.offset() + kCheckLine)
        return std::nullopt;
    const std::size_t bodyEnd = text.size() - kCheckLine;
    SavedTextReader check(text.substr(bodyEnd));
    KeyDigest digest;
    if (!check.literal(kCheck) || !check.digest('\n', &digest) || !check.atEnd() || text[bodyEnd - 1] != '\n' ||
        hexOf(digest) != positionCheck(text.substr(0, bodyEnd)))
        return std::nullopt;
    saved.consumerState = text.substr(in.offset(), bodyEnd - in.offset());
    return saved;
}

std::optional<SavedPosition> loadPosition(const std::string &path, std::string *error) {
    error->clear();
    // Not blocking: something other than a file at this path (a FIFO) must
    // not hold the start up; it reads as malformed.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno != ENOENT)
            *error = systemError("cannot open", path);
        return std::nullopt;
    }
    std::string text;
    if (!sys::readUpTo(fd.get(), kMaxPositionText, &text)) {
        *error = systemError("cannot read", path);
        return std::nullopt;
    }
    auto saved = parsePosition(text);
    if (!saved)
        *error = "malformed position file " + path + " (damaged, or not written by this program)";
    return saved;
}

bool savePosition(const std::string &path, const SavedPosition &saved, std::string *error) {
    const std::string &state = saved.consumerState;
    if (!state.empty() && (!saved.fingerprint || state.back() != '\n')) {
        *error = "a consumer state " +
                 std::string(saved.fingerprint ? "that does not end a line" : "without a fingerprint") +
                 " cannot be saved with the position";
        return false;
    }
    std::string text = formatPosition(saved);
    if (text.size() > kMaxPositionText) {
        *error = "the position with its consumer state (" + std::to_string(text.size()) +
                 " bytes) would be too long to read back";
        return false;
    }
    return sys::replaceFileInDirectoryOf(path, text, 0600, error);
}

namespace {

// What a visit of one file says about the scan.
enum class Scan { Next, Found, GiveUp };

// Calls visit(directory fd, name, stat) for each regular file of the
// directory besidePath lies in, symbolic links not followed, until it says
// Found (the path of that file) or GiveUp (nothing); nothing, with *error set,
// when the directory could not be opened or read.
template <typename Visit>
std::optional<std::string> scanRegularFiles(const std::string &besidePath, const char *openFailure, std::string *error,
                                            Visit visit) {
    error->clear();
    const std::string directory = sys::directoryOf(besidePath);
    sys::UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        *error = systemError(openFailure, directory);
        return std::nullopt;
    }
    sys::UniqueDir dir(::fdopendir(dirFd.get()));
    if (!dir) {
        *error = systemError("cannot read the directory", directory);
        return std::nullopt;
    }
    const int fd = dirFd.release();  // now owned by dir
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                *error = systemError("cannot read the directory", directory);
            return std::nullopt;
        }
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        switch (visit(fd, entry->d_name, st)) {
        case Scan::Next:
            break;
        case Scan::Found:
            return (directory == "/" ? directory : directory + "/") + entry->d_name;
        case Scan::GiveUp:
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::string> findSavedFile(const std::string &besidePath, std::uint64_t device, std::uint64_t inode,
                                         std::string *error) {
    const sys::FileId file{device, inode};
    // d_ino is not compared: on stacked file systems it may differ from
    // what stat reports, and stat is what the position was taken from.
    return scanRegularFiles(
        besidePath, "cannot open the directory", error,
        [&](int, const char *, const struct stat &st) { return statFileId(st) == file ? Scan::Found : Scan::Next; });
}

std::optional<FoundFile> findPositionFile(const std::string &besidePath, const sys::FileId &id, std::uint64_t offset,
                                          const std::optional<ContentFingerprint> &fingerprint, std::string *error) {
    if (auto path = findSavedFile(besidePath, id.device, id.inode, error))
        return FoundFile{id, *path};
    if (!error->empty() || !fingerprint)
        return std::nullopt;
    return findFileWithContent(besidePath, offset, *fingerprint, error);
}

std::optional<FoundFile> findFileWithContent(const std::string &besidePath, std::uint64_t offset,
                                             const ContentFingerprint &fingerprint, std::string *error) {
    int compared = 0;
    sys::FileId foundId;
    auto path = scanRegularFiles(
        besidePath, "cannot read the directory", error, [&](int dirFd, const char *name, const struct stat &st) {
            if (static_cast<std::uint64_t>(st.st_size) < offset)
                return Scan::Next;
            if (compared++ == kMaxContentCandidates)
                return Scan::GiveUp;
            // Not blocking, and only the file that was looked at.
            sys::UniqueFd file(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            struct stat opened {};
            std::string why;
            if (!file || ::fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
                opened.st_ino != st.st_ino ||
                compareContent(file.get(), offset, fingerprint, &why) != ContentMatch::Same)
                return Scan::Next;
            foundId = statFileId(st);
            return Scan::Found;
        });
    if (!path)
        return std::nullopt;
    return FoundFile{foundId, std::move(*path)};
}

bool takeFingerprint(int fd, std::uint64_t offset, ContentFingerprint *fingerprint) {
    const std::size_t covered = static_cast<std::size_t>(std::min(offset, kFingerprintBytes));
    std::string head;
    if (!readExactly(fd, 0, covered, &head))
        return false;
    const std::size_t newline = head.find('\n');
    if (newline != std::string::npos)
        head.resize(newline + 1);
    fingerprint->headLength = static_cast<std::uint32_t>(head.size());
    fingerprint->head = contentDigester().digest(head);
    fingerprint->tailLength = static_cast<std::uint32_t>(covered);
    return digestAt(fd, offset - covered, covered, &fingerprint->tail);
}

ContentMatch compareContent(int fd, std::uint64_t offset, const ContentFingerprint &fingerprint, std::string *why) {
    why->clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = "it cannot be examined: " + sys::errorText(errno);
        return ContentMatch::Different;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    KeyDigest digest;
    const bool headSame = size >= fingerprint.headLength && digestAt(fd, 0, fingerprint.headLength, &digest) &&
                          digest == fingerprint.head;
    if (size < offset) {
        if (headSame)
            return ContentMatch::LostTail;
        *why = "it is shorter than the saved position and does not begin as the file did";
        return ContentMatch::Different;
    }
    if (!headSame) {
        *why = "its first line is not the one the position was saved with";
        return ContentMatch::Different;
    }
    if (!digestAt(fd, offset - fingerprint.tailLength, fingerprint.tailLength, &digest) ||
        !(digest == fingerprint.tail)) {
        *why = "the bytes before the saved offset are not the ones the position was saved with";
        return ContentMatch::Different;
    }
    return ContentMatch::Same;
}

}  // namespace vrex
