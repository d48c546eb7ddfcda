#include "write/log_writer.h"

#include "base/logger.h"
#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace vrex {

namespace {

constexpr size_t kBatchBuffer = 1 << 20;

void pause100ms() {
    struct timespec left = {0, 100 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

}  // namespace

LogWriter::LogWriter(Logger &logger, std::string path, bool checkEachLine, bool ownFile)
    : logger_(logger), path_(std::move(path)), checkEachLine_(checkEachLine), ownFile_(ownFile) {
    openFile(true);
}

LogWriter::LogWriter(Logger &logger, std::string path, sys::UniqueFd fd)
    : logger_(logger), path_(std::move(path)), checkEachLine_(false), ownFile_(false) {
    std::lock_guard lock(mutex_);
    // "w" never truncates here; the descriptor's own flags (O_APPEND or
    // not) stay as the caller opened it.
    if (fd)
        stream_.reset(::fdopen(fd.get(), "w"));
    if (!stream_) {
        recordError(fd ? errno : EBADF);
        return;
    }
    fd.release();
    setvbuf(stream_.get(), nullptr, _IONBF, 0);
    countOpened();
}

void LogWriter::countOpened() {
    ++opens_;
    struct stat st;
    if (fstat(fileno(stream_.get()), &st) == 0) {
        inode_ = st.st_ino;
        expectedSize_ = wholeLinesEnd_ = static_cast<uint64_t>(st.st_size);
    }
}

LogWriter::~LogWriter() { closeFile(); }

void LogWriter::recordError(int err) { lastError_ = sys::errorText(err); }

bool LogWriter::isOpen() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

std::string LogWriter::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

uint64_t LogWriter::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

uint64_t LogWriter::linesWritten() const {
    std::lock_guard lock(mutex_);
    return linesWritten_;
}

bool LogWriter::writesTo(dev_t device, ino_t inode) const {
    std::lock_guard lock(mutex_);
    struct stat st;
    return stream_ && fstat(fileno(stream_.get()), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

bool LogWriter::openFile(bool append) {
    const char *letter = append ? "a" : "w";
    std::string failure, warning;
    if (beforeReopen_ && isOpen())
        beforeReopen_();
    {
        std::lock_guard lock(mutex_);
        // Lines gathered for the file being closed go to it first.
        std::string lost;
        if (stream_ && !gathered_.empty() && !writeGathered(&lost))
            writeFailed(lost);
        // Lines followed one by one (the daemon): the file left behind keeps
        // what was written to it durably, as the current one is kept by
        // sync(), which only reaches the current one.
        if (stream_ && checkEachLine_)
            while (::fdatasync(fileno(stream_.get())) != 0 && errno == EINTR) {}
        stream_.reset();
        // A line left unfinished in the file left behind is written whole
        // to the next.
        owedLine_.clear();
        owed_.clear();
        adopted_ = false;
        sys::OwnFileRules rules;
        rules.flags = O_WRONLY | (append ? O_APPEND : O_TRUNC);
        rules.mode = 0640;
        rules.forbidden = ownFile_ ? 022 : 0;
        std::string refused;
        sys::UniqueFd fd = sys::openOwnFile(path_, rules, &warning, &refused);
        const int err = errno;
        if (fd)
            stream_.reset(::fdopen(fd.get(), letter));
        if (stream_)
            fd.release();
        if (!stream_) {
            // A refusal is no system error: its text is the reason.
            if (!fd && refused.rfind("refusing ", 0) == 0)
                lastError_ = refused;
            else
                recordError(fd ? errno : err);
            failure = lastError_;
        } else {
            // Buffered lines are gathered here and written past the stream.
            setvbuf(stream_.get(), nullptr, checkEachLine_ ? _IOLBF : _IONBF, checkEachLine_ ? BUFSIZ : 0);
            countOpened();
        }
    }
    if (!warning.empty())
        logger_.log(Logger::WARN, "Output file " + warning);
    if (!failure.empty()) {
        if (reportFailures_)
            logger_.log(Logger::ERROR, "Failed to open output file: " + path_ + " - " + failure);
        return false;
    }
    logger_.log(Logger::INFO, "Opened output file: " + path_ + " (mode: " + letter + ")");
    if (afterReopen_)
        afterReopen_();
    return true;
}

template <typename Step>
bool LogWriter::onOpenFile(bool closed, Step &&step) {
    std::lock_guard lock(mutex_);
    return stream_ ? step() : closed;
}

bool LogWriter::checkAndReopen() {
    ino_t inode = 0;
    uint64_t expected = 0;
    if (!onOpenFile(false, [&] {
            inode = inode_;
            expected = expectedSize_;
            return true;
        }))
        return false;
    struct stat st;
    if (stat(path_.c_str(), &st) != 0)
        return false;
    if (st.st_ino == inode) {
        if (static_cast<uint64_t>(st.st_size) >= expected)
            return true;
        truncations_.fetch_add(1, std::memory_order_relaxed);
        logger_.log(Logger::WARN, "Output file " + path_ + " is " + std::to_string(st.st_size) +
                                      " bytes, shorter than the " + std::to_string(expected) +
                                      " it was left at: it was cut back, and what was cut is gone");
        logger_.log(Logger::INFO, "Output file truncated, reopening...");
        return openFile(true);
    }
    // Append, not truncate: whatever the new file already holds is kept.
    logger_.log(Logger::INFO, "Output file rotated, reopening...");
    return openFile(true);
}

bool LogWriter::followPath() {
    if (checkAndReopen())
        return true;
    pause100ms();
    return openFile(true);
}

bool LogWriter::writeLine(std::string_view line) {
    // An empty line writes nothing, and needs no look at the path.
    if (!line.empty() && checkEachLine_ && !followPath())
        return false;
    return writeLineAsFollowed(line);
}

bool LogWriter::writeLineAsFollowed(std::string_view line) {
    if (line.empty())
        return true;
    std::string failure;
    if (onOpenFile(false,
                   [&] { return checkEachLine_ ? writeCheckedLine(line, &failure) : gatherLine(line, &failure); }))
        return true;
    // A line refused (one owed must be finished first) is not a failed write.
    return failure.empty() ? false : writeFailed(failure);
}

bool LogWriter::gatherLine(std::string_view line, std::string *failure) {
    // Room is made first, so that the buffer never holds more than a line
    // past its size.
    if (!gathered_.empty() && gathered_.size() + line.size() + 1 > kBatchBuffer && !writeGathered(failure))
        return false;
    gathered_.append(line).push_back('\n');
    ++gatheredLines_;
    return gathered_.size() < kBatchBuffer || writeGathered(failure);
}

bool LogWriter::writeCheckedLine(std::string_view line, std::string *failure) {
    // Straight to the descriptor, so that what reached the file of a
    // line that failed is known to the byte: the line is finished
    // when it is written again, never cut back (a reader following
    // the file must never see it shrink).
    const int fd = fileno(stream_.get());
    std::string_view bytes;
    if (!owedLine_.empty() && line != owedLine_ && adopted_) {
        // The start a previous run left is of another rendering of
        // the line (a time zone changed): cut back, with a warning.
        if (ftruncate(fd, static_cast<off_t>(wholeLinesEnd_)) == 0) {
            logger_.log(Logger::WARN, "Cut off the unfinished last line of " + path_ + " (at offset " +
                                          std::to_string(wholeLinesEnd_) +
                                          "): the line written now is another rendering of its event");
            expectedSize_ = wholeLinesEnd_;
            owedLine_.clear();
            owed_.clear();
        }
    }
    if (!owedLine_.empty()) {
        if (line != owedLine_) {
            lastError_ = "an unfinished line must be finished first";
            return false;
        }
        bytes = std::string_view(owed_);
    } else {
        struct stat st;
        if (fstat(fd, &st) == 0)
            wholeLinesEnd_ = static_cast<uint64_t>(st.st_size);
        lineBuffer_.assign(line).push_back('\n');
        bytes = lineBuffer_;
    }
    std::size_t done = 0;
    const int err = sys::writeAll(fd, bytes, &done);
    expectedSize_ += done;
    if (err == 0) {
        owedLine_.clear();
        owed_.clear();
        adopted_ = false;
        wholeLinesEnd_ = expectedSize_;
        ++linesWritten_;
        return true;
    }
    if (done != 0 || !owedLine_.empty()) {
        adopted_ = adopted_ && !owedLine_.empty();
        std::string rest(bytes.substr(done));
        owed_ = std::move(rest);
        if (owedLine_.empty())
            owedLine_.assign(line);
    }
    recordError(err);
    *failure = lastError_;
    return false;
}

bool LogWriter::writeFailed(const std::string &failure) {
    if (reportFailures_)
        logger_.log(Logger::ERROR, "Failed to write to file: " + failure);
    return false;
}

bool LogWriter::writeGathered(std::string *failure) {
    const int fd = fileno(stream_.get());
    std::size_t done = 0;
    const int err = sys::writeAll(fd, gathered_, &done);
    if (done == gathered_.size()) {
        linesWritten_ += gatheredLines_;
        gathered_.clear();
        gatheredLines_ = 0;
        return true;
    }
    // The lines that reached the file whole stay and are counted; the part
    // of a line after them is cut off, the rest is dropped.
    std::string_view landed(gathered_.data(), done);
    linesWritten_ += static_cast<uint64_t>(std::count(landed.begin(), landed.end(), '\n'));
    const std::size_t partial = done - (landed.rfind('\n') + 1);
    struct stat st;
    if (partial > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= partial)
        while (ftruncate(fd, st.st_size - static_cast<off_t>(partial)) != 0 && errno == EINTR) {}
    gathered_.clear();
    gatheredLines_ = 0;
    recordError(err);
    *failure = lastError_;
    return false;
}

bool LogWriter::flush() {
    std::string failure;
    // Lines followed one by one reach the descriptor as they are written:
    // nothing waits in the stream.
    if (onOpenFile(true, [&] { return checkEachLine_ || writeGathered(&failure); }))
        return true;
    return writeFailed(failure);
}

bool LogWriter::sync(std::string *error) {
    sys::UniqueFd fd;
    // A descriptor of its own: the lock is not held while the disk is waited
    // for, and a reopen meanwhile cannot close it under us.
    if (!onOpenFile(false, [&] {
            fd.reset(::fcntl(fileno(stream_.get()), F_DUPFD_CLOEXEC, 0));
            return true;
        }))
        return true;
    if (!fd) {
        *error = sys::errorText(errno);
        return false;
    }
    int rc;
    while ((rc = ::fdatasync(fd.get())) != 0 && errno == EINTR) {}
    if (rc == 0 || errno == EINVAL || errno == EROFS)
        return true;
    *error = sys::errorText(errno);
    return false;
}

bool LogWriter::currentFile(uint64_t *device, uint64_t *inode, uint64_t *size, sys::UniqueFd *reader) const {
    std::lock_guard lock(mutex_);
    struct stat st;
    if (!stream_ || fstat(fileno(stream_.get()), &st) != 0)
        return false;
    *device = static_cast<uint64_t>(st.st_dev);
    *inode = static_cast<uint64_t>(st.st_ino);
    *size = static_cast<uint64_t>(st.st_size);
    const uint64_t partial = owedLine_.empty() ? 0 : owedLine_.size() + 1 - owed_.size();
    *size -= std::min(*size, partial);
    if (!reader)
        return true;
    // The stream only appends; its file is opened again for reading through
    // the process's descriptor, whatever its name is now.
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(stream_.get()));
    reader->reset(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat again;
    return *reader && fstat(reader->get(), &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino;
}

bool LogWriter::countCutBack(uint64_t device, uint64_t inode, uint64_t size) {
    std::lock_guard lock(mutex_);
    if (cutCounted_[0] == device && cutCounted_[1] == inode && cutCounted_[2] == size)
        return false;
    cutCounted_[0] = device;
    cutCounted_[1] = inode;
    cutCounted_[2] = size;
    truncations_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool LogWriter::owesLine() const {
    std::lock_guard lock(mutex_);
    return !owedLine_.empty();
}

bool LogWriter::adoptUnfinished(uint64_t device, uint64_t inode, uint64_t offset, std::string_view line) {
    std::lock_guard lock(mutex_);
    struct stat st;
    if (!stream_ || !checkEachLine_ || !owedLine_.empty() || fstat(fileno(stream_.get()), &st) != 0 ||
        static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != inode ||
        static_cast<uint64_t>(st.st_size) <= offset || static_cast<uint64_t>(st.st_size) - offset > line.size())
        return false;
    const std::size_t had = static_cast<std::size_t>(static_cast<uint64_t>(st.st_size) - offset);
    // The stream only appends: its file is read through the process's
    // descriptor, whatever its name is now.
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(stream_.get()));
    sys::UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    std::string start(had, '\0');
    if (!reader || ::pread(reader.get(), start.data(), had, static_cast<off_t>(offset)) != static_cast<ssize_t>(had) ||
        line.substr(0, had) != start)
        return false;
    owedLine_.assign(line);
    owed_.assign(line.substr(had)).push_back('\n');
    adopted_ = true;
    wholeLinesEnd_ = offset;
    expectedSize_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool LogWriter::truncateTo(uint64_t device, uint64_t inode, uint64_t size) {
    std::lock_guard lock(mutex_);
    struct stat st;
    if (!stream_ || fflush(stream_.get()) != 0 || fstat(fileno(stream_.get()), &st) != 0 ||
        static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != inode ||
        ftruncate(fileno(stream_.get()), static_cast<off_t>(size)) != 0)
        return false;
    expectedSize_ = wholeLinesEnd_ = size;
    owedLine_.clear();
    owed_.clear();
    return true;
}

void LogWriter::closeFile() {
    flush();
    std::lock_guard lock(mutex_);
    stream_.reset();
}

}  // namespace vrex
