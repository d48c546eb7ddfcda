// The cache's two sides: lookup() on the caller's thread, which only reads
// the map, queues an id and waits on a condition variable; and the worker,
// which takes ids off the queue, asks the runtime and stores the answers.
#include "runtime_client/cache.h"

#include <utility>

namespace vrex::runtime {

namespace {

ContainerCache::Fetcher clientFetcher(ClientOptions options) {
    auto client = std::make_shared<Client>(std::move(options));
    return [client](const std::string &id) { return client->inspect(id); };
}

}  // namespace

ContainerCache::ContainerCache(ClientOptions client, CacheOptions options)
    : ContainerCache(clientFetcher(std::move(client)), std::move(options)) {}

ContainerCache::ContainerCache(Fetcher fetcher, CacheOptions options)
    : fetcher_(std::move(fetcher)), options_(std::move(options)) {
    if (options_.capacity == 0)
        options_.capacity = 1;
    if (options_.queueCapacity == 0)
        options_.queueCapacity = 1;
    if (options_.time == nullptr)
        options_.time = &sys::realSteadyTime();
    worker_ = std::thread([this] { run(); });
}

ContainerCache::~ContainerCache() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    answered_.notify_all();
    worker_.join();
}

bool ContainerCache::answerFromCache(std::string_view id, Clock::time_point now, CacheAnswer &out) {
    auto it = entries_.find(id);
    if (it == entries_.end())
        return false;
    if (it->second.expires <= now) {
        lru_.erase(it->second.lru);
        entries_.erase(it);
        return false;
    }
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    out.status = it->second.status;
    out.info = it->second.info;
    return true;
}

CacheAnswer ContainerCache::lookup(std::string_view id, Clock::time_point deadline) {
    CacheAnswer answer;
    if (!isFullId(id))
        return answer;
    std::unique_lock lock(mutex_);
    Clock::time_point now = options_.time->now();
    if (answerFromCache(id, now, answer)) {
        counters_.hits.fetch_add(1, std::memory_order_relaxed);
        return answer;
    }
    if (now < backoffUntil_) {
        counters_.backedOff.fetch_add(1, std::memory_order_relaxed);
        return answer;
    }
    if (!pending_.contains(id)) {
        if (queue_.size() >= options_.queueCapacity) {
            counters_.queueFull.fetch_add(1, std::memory_order_relaxed);
            return answer;
        }
        queue_.emplace_back(id);
        pending_.emplace(id);
        work_.notify_one();
    }
    // Wake when the id is answered, or the worker drops it (a failure of the
    // connection empties the queue), or the cache is going away.
    answered_.wait_for(lock, deadline - now, [&] { return stop_ || !pending_.contains(id); });
    if (answerFromCache(id, options_.time->now(), answer)) {
        counters_.hits.fetch_add(1, std::memory_order_relaxed);
        return answer;
    }
    if (pending_.contains(id))
        counters_.missed.fetch_add(1, std::memory_order_relaxed);
    else
        counters_.backedOff.fetch_add(1, std::memory_order_relaxed);
    return answer;
}

void ContainerCache::store(const std::string &id, const LookupResult &result, Clock::time_point now) {
    Entry entry;
    if (result.outcome == Outcome::Found) {
        entry.status = CacheStatus::Found;
        entry.info = std::make_shared<const ContainerInfo>(result.info);
        entry.expires = now + options_.foundTtl;
    } else {
        // "No such container", and an answer about this one container that
        // could not be used (HTTP 500, a reply that does not parse): kept for
        // the shorter time, so that it is not asked again per event.
        entry.status = result.outcome == Outcome::NotFound ? CacheStatus::NotFound : CacheStatus::Unknown;
        entry.expires = now + options_.notFoundTtl;
    }
    auto it = entries_.find(id);
    if (it != entries_.end()) {
        entry.lru = it->second.lru;
        lru_.splice(lru_.begin(), lru_, entry.lru);
        it->second = std::move(entry);
        return;
    }
    while (entries_.size() >= options_.capacity) {
        entries_.erase(lru_.back());
        lru_.pop_back();
        counters_.evicted.fetch_add(1, std::memory_order_relaxed);
    }
    lru_.push_front(id);
    entry.lru = lru_.begin();
    entries_.emplace(id, std::move(entry));
}

void ContainerCache::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        std::string id = std::move(queue_.front());
        queue_.pop_front();

        lock.unlock();
        LookupResult result = fetcher_(id);
        const Clock::time_point now = options_.time->now();
        lock.lock();

        counters_.fetched.fetch_add(1, std::memory_order_relaxed);
        std::string warning;
        if (result.outcome == Outcome::Failed) {
            counters_.failed.fetch_add(1, std::memory_order_relaxed);
            ++unwarnedFailures_;
            if (!warned_ || now - lastWarn_ >= options_.warnInterval) {
                warning = "container runtime lookup failed (" + std::string(failureName(result.failure)) +
                          "): " + result.error;
                if (unwarnedFailures_ > 1)
                    warning += " (" + std::to_string(unwarnedFailures_) + " failures since the last warning)";
                warned_ = true;
                lastWarn_ = now;
                unwarnedFailures_ = 0;
            }
        }
        pending_.erase(id);
        if (result.outcome == Outcome::Failed && isTransportFailure(result.failure)) {
            // The runtime is not answering: ask nothing for a while. The ids
            // queued would fail the same way; their callers get Unknown now.
            backoffUntil_ = now + options_.backoff;
            for (const auto &q : queue_)
                pending_.erase(q);
            queue_.clear();
        } else {
            store(id, result, now);
        }
        answered_.notify_all();
        if (!warning.empty() && options_.warn) {
            lock.unlock();
            options_.warn(warning);
            lock.lock();
        }
    }
}

CacheCounters ContainerCache::counters() const {
    CacheCounters c;
    c.hits = counters_.hits.load(std::memory_order_relaxed);
    c.missed = counters_.missed.load(std::memory_order_relaxed);
    c.backedOff = counters_.backedOff.load(std::memory_order_relaxed);
    c.queueFull = counters_.queueFull.load(std::memory_order_relaxed);
    c.fetched = counters_.fetched.load(std::memory_order_relaxed);
    c.failed = counters_.failed.load(std::memory_order_relaxed);
    c.evicted = counters_.evicted.load(std::memory_order_relaxed);
    return c;
}

std::size_t ContainerCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace vrex::runtime
