// Appends event lines to the container event log, following the file when
// somebody else truncates, rotates or removes it.
#pragma once

#include "sysutil/unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vrex {

class Logger;

class LogWriter {
public:
    // Opens the path for appending; a failed open leaves the writer without a
    // stream until a later reopen succeeds. With checkEachLine false (filling
    // a file nobody else touches) each line skips the check of the file on
    // disk, lines are gathered in a buffer of about 1 MiB, and they reach the
    // file when it is full, at flush() or at closeFile() rather than one by
    // one. A file is created 0640 whatever the umask. With ownFile (the
    // program's event log, not a file the caller named) an existing file
    // that others may write is tightened with a warning when it is root's
    // regular file, and refused otherwise.
    // Opens, reopens and failures are reported to logger, which outlives
    // the writer.
    LogWriter(Logger &logger, std::string path, bool checkEachLine = true, bool ownFile = false);
    // Writes to a file the caller opened and checked (batch mode: lines
    // gathered as with checkEachLine false; path only names it). Nothing
    // reopens it by name. An invalid fd leaves the writer without a stream.
    LogWriter(Logger &logger, std::string path, sys::UniqueFd fd);
    ~LogWriter();

    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    bool openFile(bool append);
    bool checkAndReopen();
    // What writeLine does first when lines are checked: reopens when the
    // file at the path is no longer the open one (rotated, truncated) or is
    // gone (after a short pause, for its successor to appear); false when
    // no file can be opened.
    bool followPath();
    // Lines followed one by one (checkEachLine): a line whose write failed
    // after part of it reached the file is unfinished; the file is never cut
    // back. The next write must be of the same line, which writes the rest
    // of it (any other is refused); a reopen leaves it unfinished in the
    // file left behind.
    bool writeLine(std::string_view line);
    // writeLine for a caller that has just called followPath(): the path is
    // not looked at again.
    bool writeLineAsFollowed(std::string_view line);
    // Files opened so far (the first, and every reopen that succeeded).
    uint64_t opens() const;
    // Times the open file was found shorter than it was left (cut back by
    // something else): noticed by checkAndReopen, or at the start through
    // countCutBack.
    uint64_t truncations() const { return truncations_.load(std::memory_order_relaxed); }
    // A cut found at the start, by what the last run saved, in the file with
    // this device and inode, now size bytes long: counted once, however
    // many saved states show it. False when it was counted already.
    bool countCutBack(uint64_t device, uint64_t inode, uint64_t size);
    // False when buffered lines could not be written.
    bool flush();
    void closeFile();

    bool isOpen() const;
    std::string lastError() const;
    const std::string &path() const { return path_; }
    // Lines known to be in the file, whole: those written (and, when
    // buffered, flushed) since construction.
    uint64_t linesWritten() const;
    // True when the open file is the file with this device and inode.
    bool writesTo(dev_t device, ino_t inode) const;

    // Makes what was written durable (fdatasync), without holding up
    // writes meanwhile. A stream that cannot be synced (a pipe, a terminal)
    // counts as durable. False, with *error set, when the sync fails.
    bool sync(std::string *error);
    // The open file's device, inode and size (up to the end of its last
    // whole line: without the part of an unfinished one); false when none is
    // open. With
    // reader, also a descriptor that reads the same file (false when none
    // can be had).
    bool currentFile(uint64_t *device, uint64_t *inode, uint64_t *size, sys::UniqueFd *reader = nullptr) const;
    // A line part of which is in the file and the rest still to write.
    bool owesLine() const;
    // Takes the open file's last bytes, from offset on, as the start of line
    // left unfinished (by a run that stopped or was killed while the disk
    // was full), when the file is the one with this device and inode and
    // ends there in a start of it: writing the line then writes its rest.
    // False otherwise.
    bool adoptUnfinished(uint64_t device, uint64_t inode, uint64_t offset, std::string_view line);
    // Cuts the open file back to size when it is the file with this device
    // and inode (the rest of a line a killed run did not finish); false
    // otherwise.
    bool truncateTo(uint64_t device, uint64_t inode, uint64_t size);
    // Called by openFile when it is about to leave an open file for the one
    // at the path (a rotation, a truncation, SIGHUP), in the caller's thread
    // and before the writer's own lock is taken: the last line for the file
    // left behind can still be written to it (writeLineAsFollowed). Then
    // afterReopen, once another file is open. Set before any other thread
    // uses the writer.
    void setReopenHooks(std::function<void()> beforeReopen, std::function<void()> afterReopen) {
        beforeReopen_ = std::move(beforeReopen);
        afterReopen_ = std::move(afterReopen);
    }
    // Off: failed opens and writes are not logged (their text stays in
    // lastError()); the caller reports them. On by default.
    void setFailureReports(bool on) { reportFailures_.store(on, std::memory_order_relaxed); }

private:
    void recordError(int err);
    // Counts the open of the file now in stream_ and takes its inode and
    // size as where writing starts.
    void countOpened();
    // Reports a failed write (unless reports are off); false.
    bool writeFailed(const std::string &failure);
    // Buffered writing (mutex held): writes the gathered lines out; false,
    // with the error recorded and the lines that did not reach the file
    // whole dropped, when that fails.
    bool writeGathered(std::string *failure);
    // Adds a line to the buffer, writing the buffer when it is full.
    bool gatherLine(std::string_view line, std::string *failure);
    // Writes a line straight to the descriptor (lines checked one by one).
    // False with *failure set when the write failed; false with it empty
    // when the line was refused.
    bool writeCheckedLine(std::string_view line, std::string *failure);
    // Runs `step` with the lock held when a file is open; `closed` when none is.
    template <typename Step>
    bool onOpenFile(bool closed, Step &&step);

    Logger &logger_;
    const std::string path_;
    sys::UniqueFile stream_;
    mutable std::mutex mutex_;
    std::string lastError_;
    ino_t inode_ = 0;
    uint64_t expectedSize_ = 0;
    // Size of the file before the bytes whose write may still fail: taken
    // before each line when lines are checked.
    uint64_t wholeLinesEnd_ = 0;
    const bool checkEachLine_;
    const bool ownFile_;
    // Buffered writing: the lines not yet written, and how many they are.
    std::string gathered_;
    uint64_t gatheredLines_ = 0;
    uint64_t linesWritten_ = 0;
    uint64_t opens_ = 0;
    std::atomic<uint64_t> truncations_{0};
    // The cut countCutBack counted last: device, inode, size.
    uint64_t cutCounted_[3] = {};
    std::atomic<bool> reportFailures_{true};
    // The line being written, with its newline; and a line left unfinished:
    // its text, and the bytes of it (with its newline) still to write.
    std::string lineBuffer_;
    std::string owedLine_;
    std::string owed_;
    // The unfinished line is one a previous run began (adoptUnfinished).
    bool adopted_ = false;
    std::function<void()> beforeReopen_;
    std::function<void()> afterReopen_;
};

}  // namespace vrex
