// A fixed set of batches that circle between two threads: one fills a free
// batch and posts it, the other takes the posted batches in their order and
// gives them back. The memory in flight is that of the set, whatever the
// input. Every wait ends on a post, a give-back or stop().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace vrex {

template <class Batch>
class BatchRing {
public:
    explicit BatchRing(std::size_t count) : batches_(count) {
        for (Batch &b : batches_)
            free_.push_back(&b);
    }

    // A batch to fill; nullptr once stopped.
    Batch *takeFree() { return takeFrom(free_); }
    void post(Batch *batch) { putInto(full_, batch); }
    // The next posted batch; nullptr once stopped.
    Batch *takeFull() { return takeFrom(full_); }
    void giveBack(Batch *batch) { putInto(free_, batch); }

    // Wakes both sides; from then on nothing more is handed out.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    // Waits until every batch but held is free (given back); false once
    // stopped.
    bool waitAllFree(std::size_t held) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || free_.size() + held == batches_.size(); });
        return !stopped_;
    }
    // Batches posted and not yet taken.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return full_.size();
    }
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    BatchRing(const BatchRing &) = delete;
    BatchRing &operator=(const BatchRing &) = delete;

private:
    Batch *takeFrom(std::deque<Batch *> &from) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !from.empty(); });
        if (stopped_)
            return nullptr;
        Batch *batch = from.front();
        from.pop_front();
        return batch;
    }
    void putInto(std::deque<Batch *> &into, Batch *batch) {
        {
            std::lock_guard lock(mutex_);
            into.push_back(batch);
        }
        changed_.notify_all();
    }

    std::deque<Batch> batches_;
    std::deque<Batch *> free_;
    std::deque<Batch *> full_;
    bool stopped_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace vrex
