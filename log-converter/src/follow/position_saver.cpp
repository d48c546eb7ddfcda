/*
 * Saves positions on a thread of its own, or on the caller's through saveNow, both ending in save.
 * Each handover takes a number from sequence_ under mutex_, and save, serialised by saveMutex_,
 * skips a number below the last one saved, so an older position never replaces a newer file.
 */
#include "follow/position_saver.h"
#include "sysutil/thread.h"

#include <utility>

namespace vrex {

PositionSaver::PositionSaver(std::string path, MakeDurable makeDurable, Report report, AfterSave afterSave)
    : path_(std::move(path)), makeDurable_(std::move(makeDurable)), report_(std::move(report)),
      afterSave_(std::move(afterSave)) {}

PositionSaver::~PositionSaver() { finish(); }

sys::Status<> PositionSaver::start() {
    return sys::startThread(thread_, "the thread that saves the position", [this] { run(); });
}

void PositionSaver::post(SavedPosition saved) {
    {
        std::lock_guard lock(mutex_);
        // A position not yet taken up is overwritten, not queued: only the newest gets saved.
        pending_ = std::move(saved);
        pendingSequence_ = ++sequence_;
    }
    wake_.notify_one();
}

bool PositionSaver::saveNow(const SavedPosition &saved) {
    std::uint64_t sequence;
    {
        std::lock_guard lock(mutex_);
        // Dropping it keeps the thread from syncing it again after this save.
        pending_.reset();
        sequence = ++sequence_;
    }
    return save(saved, sequence);
}

void PositionSaver::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    // Never started (or already finished): whatever is left is saved here.
    std::optional<SavedPosition> left = std::exchange(pending_, std::nullopt);
    if (left)
        save(*left, pendingSequence_);
}

void PositionSaver::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || finishing_; });
        // The loop returns only with nothing pending, so a position posted before finish is still
        // saved.
        if (!pending_)
            return;
        SavedPosition saved = std::move(*pending_);
        pending_.reset();
        const std::uint64_t sequence = pendingSequence_;
        lock.unlock();
        save(saved, sequence);
        lock.lock();
    }
}

bool PositionSaver::save(const SavedPosition &saved, std::uint64_t sequence) {
    std::lock_guard lock(saveMutex_);
    // A position handed over earlier must not replace a later one saved
    // while it waited for the lock.
    if (sequence < savedSequence_)
        return true;
    savedSequence_ = sequence;
    std::string why;
    // The events before the position reach the disk before the position
    // that says they are written does.
    bool ok = !makeDurable_ || makeDurable_(&why);
    if (!ok)
        why = "the event log could not be synced: " + why;
    else
        ok = savePosition(path_, saved, &why);
    behind_.store(!ok, std::memory_order_relaxed);
    if (!ok) {
        if (!failing_ && report_)
            report_(true, "Cannot save the position: " + why);
        failing_ = true;
        return false;
    }
    if (failing_ && report_)
        report_(false, "Saving the position works again");
    failing_ = false;
    if (afterSave_)
        afterSave_();
    return true;
}

}  // namespace vrex
