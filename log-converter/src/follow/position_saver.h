// Saves the follower's position on a thread of its own: first the output is
// made durable (a sync of the event log), then the position file is
// replaced. Both wait for the disk, so the monitor thread only hands the
// position over and goes back to reading lines.
#pragma once

#include "follow/position.h"
#include "sysutil/result.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vrex {

class PositionSaver {
public:
    // Makes durable everything the output holds for the lines before the
    // position handed over; false, with *error set, when it cannot.
    using MakeDurable = std::function<bool(std::string *error)>;
    // failing: an ERROR ("Cannot save the position: ..."), said once until a
    // save works again, which is an INFO.
    using Report = std::function<void(bool failing, const std::string &message)>;

    // Called on the saving thread right after each position saved.
    using AfterSave = std::function<void()>;

    PositionSaver(std::string path, MakeDurable makeDurable, Report report, AfterSave afterSave = {});
    ~PositionSaver();
    PositionSaver(const PositionSaver &) = delete;
    PositionSaver &operator=(const PositionSaver &) = delete;

    // Starts the saving thread.
    sys::Status<> start();
    // Hands a position over; one not yet taken up is replaced by it (the
    // newer one covers more).
    void post(SavedPosition saved);
    // Saves the position on the calling thread and returns once it is saved
    // (the output made durable first); a position handed over before it and
    // not saved yet is dropped, as older. False when the save failed.
    bool saveNow(const SavedPosition &saved);
    // Saves what was handed over last, then ends the thread. Idempotent.
    void finish();
    // The last save failed (or its sync did): the position file is behind.
    bool behind() const { return behind_.load(std::memory_order_relaxed); }

private:
    void run();
    // Saves unless a newer position (a later sequence number) was saved
    // meanwhile; takes saveMutex_.
    bool save(const SavedPosition &saved, std::uint64_t sequence);

    const std::string path_;
    MakeDurable makeDurable_;
    Report report_;
    AfterSave afterSave_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<SavedPosition> pending_;
    std::uint64_t pendingSequence_ = 0;
    std::uint64_t sequence_ = 0;  // the last one given out
    bool finishing_ = false;
    std::thread thread_;
    // Held around each save: the thread's and saveNow's never overlap.
    std::mutex saveMutex_;
    std::uint64_t savedSequence_ = 0;  // saveMutex_
    bool failing_ = false;             // saveMutex_
    std::atomic<bool> behind_{false};
};

}  // namespace vrex
