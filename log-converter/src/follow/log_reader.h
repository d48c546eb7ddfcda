// The input follower: a monitor thread that follows one log file across
// rotation and truncation and hands every complete line to its consumer.
// (line_consumer.h holds the contract between the two.)
#pragma once

#include "follow/line_consumer.h"
#include "follow/line_splitter.h"
#include "follow/position.h"
#include "follow/position_saver.h"
#include "sysutil/unique_fd.h"
#include "follow/watch_backend.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vrex {

// The most the follower reads in one call: as much as the longest line.
inline constexpr std::size_t kMaxReadBytes = kMaxLineBytes;

class LogReader final : public FollowerControl {
public:
    enum class Level { Debug, Info, Warn, Error };
    enum class Backend { Auto, Inotify, Polling };

    using DiagnosticCallback = std::function<void(Level, const std::string &)>;

    struct Options {
        Backend backend = Backend::Auto;
        // Empty: no saved position.
        std::string positionFile;
        // Debug messages are only built when this is set.
        bool debug = false;
        DiagnosticCallback diagnostics;
        // Says what a file is ("the diagnostic log ...") when it is one the
        // program writes itself, "" otherwise. Such a file is never
        // followed: at the start, after a rotation or when it appears, it is
        // refused with an ERROR and the follower waits for another file at
        // the path.
        std::function<std::string(std::uint64_t device, std::uint64_t inode)> ownFile;
        std::chrono::milliseconds pollInterval{100};
        // How long a rotated file must stay idle, after its successor has
        // appeared, before the follower moves on.
        std::chrono::milliseconds rotationIdle{1000};
        std::chrono::milliseconds saveInterval{1000};
        // Called on the saving thread right after each position saved.
        std::function<void()> afterSave;
        std::size_t maxRead = kMaxReadBytes;
        std::size_t maxLine = kMaxLineBytes;
    };

    struct Stats {
        std::uint64_t linesRead = 0;
        std::uint64_t linesDropped = 0;
        std::uint64_t rotations = 0;
        std::uint64_t truncations = 0;
    };

    // The consumer outlives the follower.
    LogReader(std::string path, LineConsumer &consumer, Options options);
    LogReader(std::string path, LineConsumer &consumer);
    ~LogReader();
    LogReader(const LogReader &) = delete;
    LogReader &operator=(const LogReader &) = delete;

    // Chooses the starting point (saved position, end of file, or waiting
    // for the file) and starts the monitor thread. Lines appended after
    // start() returns are delivered. False, with *error set, when the
    // follower cannot run at all.
    bool start(std::string *error);
    // Stops the monitor thread and saves the position. Idempotent.
    void stop();
    // For the consumer, inside take() (see FollowerControl).
    bool pause(std::chrono::milliseconds duration) const override;
    bool saveBeforeLine() override;

    Stats stats() const;
    // Bytes of the followed file (and of a successor waiting at the path)
    // not read yet; 0 before the start or while waiting for a file.
    std::uint64_t lag() const;
    // "inotify" or "polling" once started.
    const char *backendName() const;

private:
    struct OpenFile : sys::FileId {
        sys::UniqueFd fd;
        const sys::FileId &id() const { return *this; }
        sys::FileId &id() { return *this; }
        // Monotonic time of the file's last known growth.
        std::chrono::steady_clock::time_point lastGrowth{};
        // When the follower first saw it at the path.
        std::chrono::steady_clock::time_point seen{};
    };

    void run();
    // Checks what start() needs before anything is made; false says why.
    bool checkStartable(std::string *error) const;
    // inotify, or polling when asked or when inotify cannot be used.
    bool makeBackend(std::string *error);
    // Removes the temporary files of saves that a killed run left behind.
    void removeStaleTemporaries();

    // Chooses the starting point: the saved position, the end of the file,
    // or waiting for the file.
    void openInitial();
    std::optional<SavedPosition> loadSavedPosition();
    // file is the one the position was saved in: the same device and inode,
    // or the content it was taken in (all of it; or its beginning, under the
    // same inode number, when the file lost its tail).
    bool isSavedFile(const SavedPosition &saved, const OpenFile &file);
    // Sets the offset in current_ (named name) from the saved position when
    // the file still holds the content it was taken in; else to its end
    // (it lost its tail) or to 0 (other content). True when it resumed at
    // the saved offset.
    bool resumeAt(const SavedPosition &saved, const std::string &name);
    // The saved position names another file than atPath (the file at the
    // path, when havePath): resumes in the saved file when it is still
    // beside the path, else reads atPath whole. False when there is no file
    // to follow yet; *trusted as for resumeAt.
    bool resumeAfterRotation(const SavedPosition &saved, OpenFile &atPath, bool havePath, bool *trusted);
    // Finds the file of a saved position beside the path, by its device and
    // inode or else by its content, and makes it current_; false when it is
    // gone.
    bool openSavedFile(const SavedPosition &saved, std::string *name);
    void startAtEnd(OpenFile file);
    void waitForPath();
    // The offset lies inside a line: its rest is no line of its own.
    void skipIfInsideLine();

    bool openAtPath(OpenFile *file) { return openFile(path_, file); }
    // False when path cannot be opened as a regular file or is refused.
    bool openFile(const std::string &path, OpenFile *file);
    // The file is one of the program's own (ERROR once per file); the
    // follower keeps away from it.
    bool refuseOwnFile(const std::string &path, const sys::FileId &file);
    bool wasRefused(const sys::FileId &file) const { return refused_ && refusedFile_ == file; }
    void enqueue(OpenFile file, const std::string &where);

    // Reads what the current file has, delivering lines, until it has no
    // more or stop was asked for; re-examines the path as it goes.
    void pump();
    // The file has appeared at the path: makes it current; false if not yet.
    bool openAppearedFile();
    // Reads from the offset to the end of the file; true when it got data.
    bool readToEnd();
    // Hands on the lines of one read, slice by slice.
    void deliver(std::string_view chunk);
    // The consumer gave up on line, in slice (read at sliceOffset): the
    // offset goes back to the line's start and nothing more is handed on.
    void holdBack(std::string_view slice, std::uint64_t sliceOffset, std::string_view line);
    // Where line, handed on from slice (read at sliceOffset), starts.
    static std::uint64_t lineStart(std::string_view slice, std::uint64_t sliceOffset, std::string_view line);
    // The size differs from the offset and from the last look's size (which
    // it then becomes): a write came after the read that found the end.
    bool grewSinceLook(std::uint64_t *lookedAt);
    // The current file has been idle long enough for its successor to take
    // over; gotData: the last read found something.
    bool currentIsIdle(bool gotData);
    bool currentSize(std::uint64_t *size) const;
    bool checkTruncation();
    void checkRotation();
    bool isKnown(const sys::FileId &file) const;
    std::chrono::steady_clock::time_point idleSince() const;
    void switchToNext();
    int nextTimeoutMs() const;
    // Hands the position (with its fingerprint and the consumer's state) to
    // the saver; final: the last one, at a clean stop.
    void savePositionNow(bool final);
    // The position saved at offset; wait: saved before returning, even when
    // unchanged (the consumer's state moved on). False when that failed.
    bool savePositionAt(std::uint64_t offset, bool final, bool wait);
    void maybeSavePosition();
    bool positionIsSaved(const FilePosition &position) const;
    void log(Level level, const std::string &message) const;
    bool stopping() const { return stopRequested_.load(std::memory_order_relaxed) || heldBack_; }

    std::string path_;
    LineConsumer &consumer_;
    Options options_;

    sys::UniqueFd stopFd_;
    std::unique_ptr<WatchBackend> backend_;
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    bool started_ = false;

    // Owned by the monitor thread once started.
    OpenFile current_;
    std::uint64_t offset_ = 0;
    std::deque<OpenFile> next_;
    LineSplitter splitter_;
    std::vector<char> buffer_;
    std::unique_ptr<PositionSaver> saver_;
    FilePosition savedPosition_{};
    bool positionSaved_ = false;
    std::chrono::steady_clock::time_point lastSave_{};
    // The consumer state the last position handed to the saver carried.
    std::string savedState_;
    // The line being handed on, in its slice read at deliveredOffset_.
    std::string_view deliveredSlice_;
    std::string_view deliveredLine_;
    std::uint64_t deliveredOffset_ = 0;
    bool delivering_ = false;
    // The consumer gave up on a line (at heldOffset_): the run ends.
    bool heldBack_ = false;
    std::uint64_t heldOffset_ = 0;
    // The last file refused as one of the program's own.
    bool refused_ = false;
    sys::FileId refusedFile_;

    // The file being read and the offset up to which its lines were
    // handed on, for lag() on another thread.
    void publishPosition();
    mutable std::mutex lagMutex_;
    bool lagKnown_ = false;
    FilePlace lagPlace_;

    std::atomic<std::uint64_t> linesRead_{0};
    std::atomic<std::uint64_t> linesDropped_{0};
    std::atomic<std::uint64_t> rotations_{0};
    std::atomic<std::uint64_t> truncations_{0};
};

}  // namespace vrex
