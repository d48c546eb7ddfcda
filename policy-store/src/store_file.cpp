// Reading the store file whole (a piece at a time, into the parser), writing
// it whole (through a temporary file renamed over it), and taking its locks:
// the one beside it and the kernel table's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "securec.h"
#include "vault_store_core/store_core.h"
#include "vault_store_core/store_error.h"
#include "store_file.h"
#include "sysutil/atomic_file.h"
#include "sysutil/io.h"
#include "sysutil/lock_file.h"

namespace vault {

namespace {

using vrex::sys::ReplaceResult;
using vrex::sys::ReplaceStep;

// check_directory_exists refuses a longer path; its copy buffer holds this many bytes plus the
// NUL.
constexpr size_t kMaxPathLength = 255;
// The file is read and written in pieces of this size.
constexpr size_t kReadChunk = 64 * 1024;
// writeRecords sends its buffer once at least this many bytes have gathered.
constexpr size_t kWriteBuffer = 64 * 1024;

// Names the file and why it could not be read: the system's reason, or
// `why` where there is none.
void readFailure(const char *path, int err, const char *why = nullptr) {
    // Room for the GNU strerror_r text, which it returns either here or in static storage.
    char text[256];
    if (why == nullptr)
        why = err == ELOOP ? "a symbolic link, which is not followed" : ::strerror_r(err, text, sizeof text);
    reportFailure("Failed to read XML file: %s: %s", path, why);
}

// Opens the store for reading and finds its size: 1 when open, 0 when there
// is no file (an empty store), -1 after reporting a failure. Non-blocking, so
// that a FIFO at the path is refused instead of waited on.
int openForRead(const char *path, vrex::sys::UniqueFd &fd, size_t &size) {
    fd.reset(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A missing file is an empty store: 0 with fd left empty, which load_counted_from takes as
        // "no records".
        if (errno == ENOENT)
            return 0;
        readFailure(path, errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        readFailure(path, errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        readFailure(path, 0, "not a regular file");
        return -1;
    }
    // The size is found by seeking to the end and back; the read must start at offset 0, so a
    // failed return seek is a failure too.
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        readFailure(path, errno);
        return -1;
    }
    if (static_cast<unsigned long long>(end) >= SIZE_MAX) {
        readFailure(path, 0, "too large");
        return -1;
    }
    size = static_cast<size_t>(end);
    return 1;
}

// Feeds the file's `size` bytes to the parser as they are read, so the text
// never needs a buffer of its own size. A file that ends early (it shrank
// under us) is a read failure.
int readInto(int fd, size_t size, StoreParser &parser, const char *path) {
    if (size == 0)
        return 0;
    // The buffer is never larger than the file: a 100 KB file is read with a 64 KB buffer as 65536
    // bytes and then 36864, or in more pieces when readOnce returns fewer.
    size_t capacity = size < kReadChunk ? size : kReadChunk;
    vrex::sys::MallocPtr<char> buffer(static_cast<char *>(std::malloc(capacity)));
    if (!buffer) {
        reportSystemError("malloc");
        return -1;
    }
    for (size_t total = 0; total < size;) {
        size_t want = capacity < size - total ? capacity : size - total;
        ssize_t got = vrex::sys::readOnce(fd, buffer.get(), want);
        // Zero bytes before `size` is reached means the file ended early; a negative result
        // carries the reason in errno. Bytes added after the size was taken are not read.
        if (got <= 0) {
            readFailure(path, errno, got == 0 ? "it shrank while it was read" : nullptr);
            return -1;
        }
        total += static_cast<size_t>(got);
        // The parser reports its own failures, so none is reported here.
        if (parser.feed(buffer.get(), static_cast<size_t>(got)) != 0)
            return -1;
    }
    return 0;
}

// The messages of a failed replacement, as the store has always worded them.
// True when the replacement failed.
bool reportReplace(const ReplaceResult &result, const char *path) {
    // Several steps share one system call's name: the file sync and both directory steps are all
    // reported as "fsync".
    switch (result.failed) {
    case ReplaceStep::None:
        return false;
    case ReplaceStep::NotRegular:
        reportFailure("Path is not a regular file: %s", path);
        break;
    case ReplaceStep::Inspect:
    case ReplaceStep::SymbolicLink:
    case ReplaceStep::Create:
        reportSystemError("open", result.err);
        break;
    case ReplaceStep::Chmod:
        reportSystemError("fchmod", result.err);
        break;
    case ReplaceStep::Write:
        reportSystemError("write", result.err);
        break;
    case ReplaceStep::Close:
        reportSystemError("close", result.err);
        break;
    case ReplaceStep::Rename:
        reportSystemError("rename", result.err);
        break;
    case ReplaceStep::Sync:
    case ReplaceStep::OpenDirectory:
    case ReplaceStep::SyncDirectory:
        reportSystemError("fsync", result.err);
        break;
    }
    return true;
}

// Formats the whole file into the temporary file, a large piece at a time:
// a store of thousands of records goes out in a few writes. After a failed
// write nothing more is written.
ReplaceResult writeRecords(vrex::sys::AtomicFile &file, const _ContainerPolicy *policies, int count) {
    static_assert(kStoreHead.size() <= kWriteBuffer && kStoreTail.size() <= kMaxPolicyLine);
    ReplaceResult result;
    // Lines are formatted in place: the buffer always has room for one more.
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kWriteBuffer + kMaxPolicyLine);
    char *const text = buffer.get();
    size_t used = 0;
    // After a failed write `result` stays failed, so later pieces are formatted but dropped.
    // `used` is reset either way, so the buffer never overruns.
    auto flush = [&] {
        if (result.ok())
            result = file.write(text, used);
        used = 0;
    };
    std::memcpy(text, kStoreHead.data(), kStoreHead.size());
    used = kStoreHead.size();
    for (int i = 0; i < count; ++i) {
        used += formatPolicyLine(policies[i], text + used);
        // With 119-byte lines the buffer passes 65536 bytes roughly every 551 lines and is written
        // out.
        if (used >= kWriteBuffer)
            flush();
    }
    std::memcpy(text + used, kStoreTail.data(), kStoreTail.size());
    used += kStoreTail.size();
    // Runs also when count is 0, so an empty store still gets its head and tail.
    flush();
    return result;
}

}  // namespace

int check_directory_exists(const char *path) {
    if (path == nullptr) {
        reportFailure("Invalid parameters");
        return -1;
    }
    // strnlen is bounded, so a longer string is scanned no further than one byte past the limit.
    if (::strnlen(path, kMaxPathLength + 1) > kMaxPathLength) {
        reportFailure("Path too long");
        return -1;
    }
    char dir[kMaxPathLength + 1];
    if (strncpy_s(dir, sizeof dir, path, kMaxPathLength) != EOK) {
        reportFailure("Path too long");
        return -1;
    }
    char *slash = std::strrchr(dir, '/');
    // A bare file name has no directory part and is accepted unchecked.
    if (slash == nullptr)
        return 0;
    // A file directly below the root lives in "/".
    slash[slash == dir ? 1 : 0] = '\0';
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes.
    if (::stat(dir, &st) != 0) {
        reportFailure("Directory does not exist: %s", dir);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        reportFailure("Path exists but is not a directory: %s", dir);
        return -1;
    }
    return 0;
}

bool exists(const char *path) {
    struct stat st;
    // Only a regular file counts; a directory or a missing path gives false.
    return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int open_store(const char *path, OpenStore &store) {
    // Reset first, so on every early return the caller holds an empty fd and size 0.
    store = OpenStore{};
    if (path == nullptr) {
        reportFailure("Invalid parameters");
        return -1;
    }
    store.path = path;
    return openForRead(path, store.fd, store.size);
}

int load_counted_from(OpenStore &store, _ContainerPolicy **policies, int *count, LoadIssues *issues) {
    if (policies == nullptr || count == nullptr || issues == nullptr) {
        reportFailure("Invalid parameters");
        return -1;
    }
    *policies = nullptr;
    *count = 0;
    *issues = LoadIssues{};
    // open_store returned 0 for a missing file, leaving fd empty.
    if (!store.fd)
        return 0;  // no file: an empty store
    StoreParser parser;
    // The record array is sized from the file length before any byte is read, so growth while
    // parsing is rare.
    if (parser.reserveFor(store.size) != 0 || readInto(store.fd.get(), store.size, parser, store.path.c_str()) != 0)
        return -1;
    // The descriptor is closed once all bytes are in, before the final partial line and duplicate
    // pass.
    store.fd.reset();
    if (parser.finish() != 0)
        return -1;

    // Taken before take(), which resets the parser's count to 0.
    int n = parser.count();
    issues->unread = parser.unread();
    issues->duplicates = parser.duplicates();
    *policies = parser.take();
    *count = n;
    return 0;
}

int load_counted(const char *path, _ContainerPolicy **policies, int *count, LoadIssues *issues, bool announce) {
    if (policies == nullptr || count == nullptr || issues == nullptr || path == nullptr) {
        reportFailure("Invalid parameters");
        return -1;
    }
    *policies = nullptr;
    *count = 0;
    *issues = LoadIssues{};

    OpenStore store;
    int opened = open_store(path, store);
    // No file (0) returns an empty store without the success line; -1 has already been reported.
    if (opened <= 0)
        return opened;
    if (load_counted_from(store, policies, count, issues) != 0)
        return -1;
    if (announce)
        std::fprintf(stdout, "Successfully loaded %d policies from %s\n", *count, path);
    return 0;
}

int load(const char *path, _ContainerPolicy **policies, int *count, bool announce) {
    LoadIssues issues;
    int rc = load_counted(path, policies, count, &issues, announce);
    // Issues are only known after a successful load; as DuplicateUse::Read they are warnings, not
    // failures.
    if (rc == 0)
        report_issues(path, issues, DuplicateUse::Read);
    return rc;
}

void report_issues(const char *path, const LoadIssues &issues, DuplicateUse use) {
    // For a refused write or a sync the count goes through reportFailure, which also keeps it as
    // the last error if none is set. A read only warns.
    if (issues.unread > 0) {
        const char *plural = issues.unread == 1 ? "" : "s";
        switch (use) {
        case DuplicateUse::NotSaved:
            reportFailure("Not saving %s: %zu policy element%s in it could not be read; the file must hold one "
                          "policy per line",
                          path, issues.unread, plural);
            break;
        case DuplicateUse::Synced:
            reportFailure("%zu policy element%s in %s could not be read and will not be synced; the file must hold "
                          "one policy per line",
                          issues.unread, plural, path);
            break;
        case DuplicateUse::Read:
            warn_unread(path, issues.unread);
            break;
        }
    }
    report_duplicates(path, issues.duplicates, use);
}

void warn_unread(const char *path, size_t unread) {
    std::fprintf(stderr,
                 "Warning: %zu policy element%s in %s could not be read; the file must hold one policy per line\n",
                 unread, unread == 1 ? "" : "s", path);
}

void report_duplicates(const char *path, const Duplicates &duplicates, DuplicateUse use) {
    for (const DuplicateId &dup : duplicates.listed) {
        const std::string lines = describeDuplicateLines(dup);
        switch (use) {
        case DuplicateUse::NotSaved:
            reportFailure("Not saving %s: container %s is on lines %s of it; the file must hold each container once",
                          path, dup.id, lines.c_str());
            break;
        case DuplicateUse::Synced:
            reportFailure("Container %s is on lines %s of %s; only the first copy is synced", dup.id, lines.c_str(),
                          path);
            break;
        case DuplicateUse::Read:
            std::fprintf(stderr, "Warning: container %s is on lines %s of %s; only the first copy is read\n", dup.id,
                         lines.c_str(), path);
            break;
        }
    }
    // `ids` counts every duplicated id and `listed` only the first few, so with 12 ids and 10
    // listed the summary line says "2 more".
    size_t more = duplicates.ids - duplicates.listed.size();
    if (more == 0)
        return;
    switch (use) {
    case DuplicateUse::NotSaved:
        reportFailure("Not saving %s: %zu more containers are on more than one line of it", path, more);
        break;
    case DuplicateUse::Synced:
        reportFailure("%zu more containers are on more than one line of %s; only their first copies are synced", more,
                      path);
        break;
    case DuplicateUse::Read:
        std::fprintf(stderr,
                     "Warning: %zu more containers are on more than one line of %s; only their first copies are "
                     "read\n",
                     more, path);
        break;
    }
}

int writeStoreFile(const char *path, const _ContainerPolicy *policies, int count) {
    vrex::sys::ReplaceOptions options;
    options.regularTargetOnly = true;
    options.sweepStale = true;  // writers hold the store lock
    options.mode = 0600;
    // Mode 0600 leaves the new file readable and writable by its owner only.
    vrex::sys::AtomicFile file(path, options);
    // Short-circuit: the first failing step is reported and the later ones, commit included, do
    // not run, so the old file stays in place.
    if (reportReplace(file.open(), path) || reportReplace(writeRecords(file, policies, count), path) ||
        reportReplace(file.commit(), path))
        return -1;
    return 0;
}

int lockOrReport(vrex::sys::FileLock &lock, const char *path, const char *what, std::chrono::milliseconds wait,
                 bool makeDirectory) {
    // A null path takes no lock and counts as success.
    if (path == nullptr)
        return 0;
    vrex::sys::LockOptions options{wait};
    options.makeDirectory = makeDirectory;
    vrex::sys::LockResult locked = lock.acquire(path, options);
    // Any warning from the lock is printed, whether or not it was taken.
    if (std::string warning = vrex::sys::lockWarningText(path, locked); !warning.empty())
        std::fprintf(stderr, "Warning: %s\n", warning.c_str());
    // Without the directory there is no lock, but no store file can exist either, so the caller
    // goes on.
    if (locked.failed == vrex::sys::LockStep::MissingDirectory)
        return 0;
    if (!locked.ok()) {
        reportFailure("Failed to lock %s: %s", what, vrex::sys::lockFailureText(path, locked).c_str());
        return -1;
    }
    return 0;
}

int lockStore(vrex::sys::FileLock &lock, const char *path, std::chrono::milliseconds wait) {
    // For the default store this is "/etc/vrex/container/container.xml.lock". makeDirectory is
    // false, so taking the lock never creates the store's directory.
    const std::string lockPath = std::string(path) + kLockSuffix;
    return lockOrReport(lock, lockPath.c_str(), "the policy store", wait, /*makeDirectory=*/false);
}

}  // namespace vault
