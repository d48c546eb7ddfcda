// Where the follower starts, and the saving of where it has come to. A
// saved position is trusted only when its file still holds the content the
// position was taken in: the device and inode of a deleted file are reused,
// and a copy-and-truncate rotation keeps them while replacing the content.
// Conversely a file whose device or inode differ is still the saved one
// when it holds that content: the same file system mounted again gets
// another device number (loop, device-mapper and NVMe minors, btrfs ids).
#include "follow/log_reader.h"
#include "sysutil/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vrex {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void LogReader::removeStaleTemporaries() {
    if (options_.positionFile.empty())
        return;
    for (const std::string &name :
         sys::sweepStaleTemporaries(options_.positionFile, {.spareRunningWriters = true, .shortNames = true}))
        log(Level::Info, "Removed " + name + ", left beside " + options_.positionFile + " by an interrupted save");
}

void LogReader::openInitial() {
    std::optional<SavedPosition> saved = loadSavedPosition();
    OpenFile atPath;
    const bool havePath = openAtPath(&atPath);
    bool trusted = false;
    if (saved && havePath && isSavedFile(*saved, atPath)) {
        current_ = std::move(atPath);
        trusted = resumeAt(*saved, path_);
    } else if (saved) {
        if (!resumeAfterRotation(*saved, atPath, havePath, &trusted))
            return;
    } else if (havePath) {
        startAtEnd(std::move(atPath));
    } else {
        waitForPath();
        return;
    }
    savedPosition_ = {current_.id(), offset_};
    positionSaved_ = trusted && saved->position == savedPosition_;
    savedState_ = positionSaved_ ? saved->consumerState : std::string();
    if (trusted && !saved->consumerState.empty())
        consumer_.resume(saved->consumerState);
    backend_->follow(current_.fd.get());
}

std::optional<SavedPosition> LogReader::loadSavedPosition() {
    if (options_.positionFile.empty())
        return std::nullopt;
    std::string why;
    auto saved = loadPosition(options_.positionFile, &why);
    if (!why.empty())
        log(Level::Warn, "Ignoring the saved position: " + why);
    return saved;
}

bool LogReader::isSavedFile(const SavedPosition &saved, const OpenFile &file) {
    const FilePosition &position = saved.position;
    if (position.id() == file.id())
        return true;
    if (!saved.fingerprint)
        return false;
    std::string why;
    const ContentMatch match = compareContent(file.fd.get(), position.offset, *saved.fingerprint, &why);
    // A file that lost its tail is known by its beginning only: that takes
    // the inode too.
    if (match != ContentMatch::Same && !(match == ContentMatch::LostTail && position.inode == file.inode))
        return false;
    log(Level::Info, path_ + " holds the content of the saved position under another device or inode (device " +
                         std::to_string(position.device) + ", inode " + std::to_string(position.inode) + " then, " +
                         std::to_string(file.device) + ", " + std::to_string(file.inode) +
                         " now): the same file, its file system mounted again");
    return true;
}

bool LogReader::resumeAt(const SavedPosition &saved, const std::string &name) {
    const std::uint64_t savedOffset = saved.position.offset;
    struct stat st {};
    ::fstat(current_.fd.get(), &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string why;
    ContentMatch match = ContentMatch::Same;
    if (saved.fingerprint) {
        match = compareContent(current_.fd.get(), savedOffset, *saved.fingerprint, &why);
    } else if (savedOffset > size) {
        // The older form knows no content: only its length can tell.
        match = ContentMatch::Different;
        why = "it is shorter than the saved position";
    }
    const std::string offsetText = " (offset " + std::to_string(savedOffset) + ")";
    if (match == ContentMatch::Same) {
        offset_ = savedOffset;
        // A run that started inside a line saved that point.
        skipIfInsideLine();
        log(Level::Info, "Following " + name + " from the saved position" + offsetText);
        return true;
    }
    truncations_.fetch_add(1, std::memory_order_relaxed);
    if (match == ContentMatch::LostTail) {
        offset_ = size;
        skipIfInsideLine();
        log(Level::Warn, name + " is shorter than the saved position" + offsetText +
                             " but begins as it did: its writer lost its end; following it from its end (offset " +
                             std::to_string(size) + ")");
        return false;
    }
    offset_ = 0;
    log(Level::Info, "Following " + name + " from its beginning: " + why);
    return false;
}

bool LogReader::resumeAfterRotation(const SavedPosition &saved, OpenFile &atPath, bool havePath, bool *trusted) {
    // Rotated while the daemon was not running: what was written to the old
    // file after the saved offset, and all of the new file, are due.
    const FilePosition &position = saved.position;
    std::string oldName;
    if (openSavedFile(saved, &oldName)) {
        *trusted = resumeAt(saved, oldName);
        if (havePath)
            enqueue(std::move(atPath), "at " + path_);
        log(Level::Info, "Input file " + path_ + " was rotated since the position was saved; " +
                             (havePath ? "its new file follows from its beginning once " + oldName + " is idle"
                                       : "waiting for a new file there after " + oldName));
        return true;
    }
    log(Level::Warn, "The file of the saved position (device " + std::to_string(position.device) + ", inode " +
                         std::to_string(position.inode) + ") is no longer beside " + path_ +
                         ": lines written to it after offset " + std::to_string(position.offset) +
                         " could not be recovered");
    if (!havePath) {
        waitForPath();
        return false;
    }
    current_ = std::move(atPath);
    offset_ = 0;
    log(Level::Info, "Following " + path_ + " from its beginning (offset 0)");
    return true;
}

bool LogReader::openSavedFile(const SavedPosition &saved, std::string *name) {
    const FilePosition &position = saved.position;
    std::string why;
    std::optional<FoundFile> found = findPositionFile(path_, position.id(), position.offset, saved.fingerprint, &why);
    if (!why.empty())
        log(Level::Warn, "Cannot look for the file of the saved position: " + why);
    // The name may have been reused between the look and the open.
    OpenFile file;
    if (!found || !openFile(found->path, &file) || file.id() != found->id())
        return false;
    current_ = std::move(file);
    *name = found->path;
    return true;
}

void LogReader::startAtEnd(OpenFile file) {
    current_ = std::move(file);
    struct stat st {};
    ::fstat(current_.fd.get(), &st);
    offset_ = static_cast<std::uint64_t>(st.st_size);
    // Starting inside a line would hand on its second half as a line.
    skipIfInsideLine();
    log(Level::Info, "Following " + path_ + " from its end (offset " + std::to_string(offset_) + ")");
}

void LogReader::waitForPath() {
    log(Level::Info, "Waiting for " + path_ + " to appear");
    backend_->follow(-1);
}

void LogReader::skipIfInsideLine() {
    char last = '\n';
    if (offset_ > 0 && ::pread(current_.fd.get(), &last, 1, static_cast<off_t>(offset_ - 1)) == 1 && last != '\n')
        splitter_.skipToNextLine();
}

bool LogReader::positionIsSaved(const FilePosition &position) const {
    return positionSaved_ && savedPosition_ == position && !(saver_ && saver_->behind());
}

void LogReader::maybeSavePosition() {
    if (Clock::now() - lastSave_ >= options_.saveInterval)
        savePositionNow(false);
}

void LogReader::savePositionNow(bool final) { savePositionAt(offset_ - splitter_.pending(), final, false); }

bool LogReader::savePositionAt(std::uint64_t offset, bool final, bool wait) {
    if (!saver_ || !current_.fd)
        return !saver_;
    SavedPosition saved;
    saved.position = {current_.id(), offset};
    // Taken here, between two lines, so that it matches the position.
    saved.consumerState = consumer_.checkpointText(final);
    // Saved again at an unchanged position only when the consumer's state
    // changed (one dropped or replaced at a clean stop, or one that moved
    // on without a line: the numbering of records written by a timer).
    if (!wait && positionIsSaved(saved.position) && saved.consumerState == savedState_)
        return true;
    lastSave_ = Clock::now();
    ContentFingerprint fingerprint;
    // Fails only when the file became shorter than the position: the
    // truncation is noticed on the next read, and saved after it.
    if (!takeFingerprint(current_.fd.get(), saved.position.offset, &fingerprint))
        return false;
    saved.fingerprint = fingerprint;
    savedPosition_ = saved.position;
    savedState_ = saved.consumerState;
    positionSaved_ = true;
    if (wait)
        return saver_->saveNow(saved);
    saver_->post(std::move(saved));
    return true;
}

}  // namespace vrex
