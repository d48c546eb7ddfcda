#include "sysutil/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "sysutil/io.h"
#include "sysutil/path.h"
#include "sysutil/process.h"

namespace vrex::sys {

namespace {

constexpr std::string_view kTmpMarker = ".tmp.";
constexpr size_t kRandomDigits = 16;
// The converter's earlier versions named theirs with 8 digits.
constexpr size_t kShortRandomDigits = 8;
constexpr size_t kMaxPidDigits = 10;
constexpr int kCreateAttempts = 100;
// How much is written before its writeback is started (see write). Smaller
// steps start the disk sooner but cost a call each; on a 1.2 MB store, 64 KiB
// to 512 KiB steps measured alike, 1 MiB gained nothing.
constexpr size_t kWritebackEvery = 256 * 1024;

// 64 unpredictable bits; when the kernel cannot give them, the clock and a
// counter still make names that differ from call to call.
uint64_t randomTag() {
    uint64_t tag = 0;
    if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof tag))
        return tag;
    static std::atomic<uint64_t> counter{0};
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
}

std::string temporaryName(std::string_view dir, std::string_view targetName) {
    std::string name(dir);
    name += "/";
    name += temporaryNameOf(targetName);
    return name;
}

bool allLowerHex(std::string_view text) {
    for (char c : text)
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f'))
            return false;
    return true;
}

// A process id as the kernel writes it: decimal, no leading zero, at most
// INT32_MAX; 0 when `text` is not one.
pid_t pidIn(std::string_view text) {
    if (text.empty() || text.size() > kMaxPidDigits || text[0] == '0')
        return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value > static_cast<uint64_t>(INT32_MAX) ? 0 : static_cast<pid_t>(value);
}

}  // namespace

std::string temporaryNameOf(std::string_view targetName) {
    char tail[48];
    std::snprintf(tail, sizeof tail, "%ld.%016llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(randomTag()));
    std::string name = ".";
    name += targetName;
    name += kTmpMarker;
    name += tail;
    return name;
}

AtomicFile::AtomicFile(std::string path, ReplaceOptions options) : path_(std::move(path)), options_(options) {}

AtomicFile::~AtomicFile() {
    if (!renamed_ && !tmpPath_.empty()) {
        fd_.reset();
        ::unlink(tmpPath_.c_str());
    }
}

ReplaceResult AtomicFile::checkTarget() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0)
        return errno == ENOENT ? ReplaceResult{} : ReplaceResult{ReplaceStep::Inspect, errno};
    if (S_ISLNK(st.st_mode))
        return {ReplaceStep::SymbolicLink, ELOOP};
    if (!S_ISREG(st.st_mode))
        return {ReplaceStep::NotRegular, 0};
    return {};
}

ReplaceResult AtomicFile::createTemporary() {
    const std::string dir = directoryOf(path_);
    const std::string_view name = baseNameOf(path_);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string candidate = temporaryName(dir, name);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fd_.reset(fd);
            tmpPath_ = std::move(candidate);
            return {};
        }
        if (errno != EEXIST)
            return {ReplaceStep::Create, errno};
    }
    return {ReplaceStep::Create, EEXIST};
}

ReplaceResult AtomicFile::open() {
    if (options_.regularTargetOnly) {
        if (ReplaceResult checked = checkTarget(); !checked.ok())
            return checked;
    }
    if (options_.sweepStale)
        sweepStaleTemporaries(path_);
    return createTemporary();
}

ReplaceResult AtomicFile::write(const void *data, size_t size) {
    if (int err = writeAll(fd_.get(), data, size); err != 0)
        return {ReplaceStep::Write, err};
    written_ += size;
    if (written_ - writebackFrom_ >= kWritebackEvery) {
        // Start writing what is here to disk while the caller makes the rest,
        // so that commit's fsync waits for the tail only. A hint: it waits for
        // nothing, and what it fails to start (or finds wrong) is left to
        // that fsync, the one step that says the data is on disk.
        (void)::sync_file_range(fd_.get(), static_cast<off_t>(writebackFrom_),
                                static_cast<off_t>(written_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
        writebackFrom_ = written_;
    }
    return {};
}

mode_t AtomicFile::finalMode() const {
    struct stat st {};
    if (options_.keepExistingMode && ::stat(path_.c_str(), &st) == 0)
        return st.st_mode & 07777;
    return options_.mode;
}

ReplaceResult AtomicFile::commit() {
    // The file was created 0600; other modes are set explicitly, so that the
    // process's umask does not take bits away.
    if ((options_.keepExistingMode || options_.mode != 0600) && ::fchmod(fd_.get(), finalMode()) != 0)
        return {ReplaceStep::Chmod, errno};
    if (::fsync(fd_.get()) != 0)
        return {ReplaceStep::Sync, errno};
    if (fd_.close() != 0)
        return {ReplaceStep::Close, errno};
    if (::rename(tmpPath_.c_str(), path_.c_str()) != 0)
        return {ReplaceStep::Rename, errno};
    renamed_ = true;

    // The rename is durable only once the directory is flushed.
    UniqueFd dirFd(::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        return {ReplaceStep::OpenDirectory, errno};
    if (::fsync(dirFd.get()) != 0)
        return {ReplaceStep::SyncDirectory, errno};
    return {};
}

ReplaceResult replaceFile(const std::string &path, std::string_view bytes, const ReplaceOptions &options) {
    AtomicFile file(path, options);
    ReplaceResult result = file.open();
    if (result.ok())
        result = file.write(bytes.data(), bytes.size());
    if (result.ok())
        result = file.commit();
    return result;
}

bool isTemporaryNameOf(std::string_view name, std::string_view targetName, pid_t *writer, bool shortNames) {
    if (name.size() < 1 + targetName.size() + kTmpMarker.size() || name[0] != '.')
        return false;
    name.remove_prefix(1);
    if (!name.starts_with(targetName))
        return false;
    name.remove_prefix(targetName.size());
    if (!name.starts_with(kTmpMarker))
        return false;
    name.remove_prefix(kTmpMarker.size());
    size_t dot = name.find('.');
    if (dot == std::string_view::npos)
        return false;
    const pid_t pid = pidIn(name.substr(0, dot));
    std::string_view tag = name.substr(dot + 1);
    if (pid == 0 || (tag.size() != kRandomDigits && (!shortNames || tag.size() != kShortRandomDigits)) ||
        !allLowerHex(tag))
        return false;
    if (writer)
        *writer = pid;
    return true;
}

std::vector<std::string> sweepStaleTemporaries(const std::string &path, const SweepOptions &options) {
    std::vector<std::string> removed;
    const std::string_view name = baseNameOf(path);
    UniqueDir dir(::opendir(directoryOf(path).c_str()));
    if (!dir)
        return removed;
    const int dirFd = ::dirfd(dir.get());
    while (const struct dirent *entry = ::readdir(dir.get())) {
        pid_t writer = 0;
        if (!isTemporaryNameOf(entry->d_name, name, &writer, options.shortNames))
            continue;
        if (options.spareRunningWriters && (writer == ::getpid() || processRuns(writer)))
            continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dirFd, entry->d_name, 0) == 0)
            removed.emplace_back(entry->d_name);
    }
    return removed;
}

}  // namespace vrex::sys
