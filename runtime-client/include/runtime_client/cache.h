// The daemon's cache of container names, for the event path: lookup() never
// talks to the runtime itself and never waits past the deadline it is given.
// A worker thread of its own asks the runtime, one container at a time.
//
// Bounds, whatever the runtime does:
//  - at most `capacity` containers kept (least recently used dropped first),
//    each of bounded size (see replies.h), so memory is bounded;
//  - at most `queueCapacity` ids waiting for the worker, each at most once;
//  - a found container is kept `foundTtl`, "no such container" (and a reply
//    that could not be used) `notFoundTtl`;
//  - after a failure of the connection (timeout, no socket, reply too large,
//    unsafe socket, …) nothing is asked for `backoff`: lookups of containers
//    not in the cache answer Unknown at once;
//  - at most one warning per `warnInterval`, through the callback given,
//    called on the worker thread, saying how many failures it stands for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "runtime_client/client.h"
#include "sysutil/clock.h"

namespace vrex::runtime {

struct CacheOptions {
    std::size_t capacity = 4096;
    std::size_t queueCapacity = 256;
    std::chrono::milliseconds foundTtl{60000};
    std::chrono::milliseconds notFoundTtl{10000};
    std::chrono::milliseconds backoff{10000};
    std::chrono::milliseconds warnInterval{60000};
    std::function<void(const std::string &)> warn;  // may be empty
    // What lifetimes, back-off and deadlines are measured on; a test gives a
    // clock it moves by hand. Waits for the worker last at most the time left
    // before the deadline when the wait starts, in real time.
    const sys::SteadyTime *time = &sys::realSteadyTime();
};

enum class CacheStatus {
    Found,     // `info` is set
    NotFound,  // the runtime has no such container
    Unknown,   // no answer in time, or the runtime is not being asked now
};

struct CacheAnswer {
    CacheStatus status = CacheStatus::Unknown;
    std::shared_ptr<const ContainerInfo> info;  // when Found
};

// Counts since the cache was made.
struct CacheCounters {
    std::uint64_t hits = 0;       // answered from the cache (at once or after waiting; an
                                  // Unknown kept for an answer that could not be used included)
    std::uint64_t missed = 0;     // waited and the deadline passed first
    std::uint64_t backedOff = 0;  // Unknown at once: in back-off after a failure
    std::uint64_t queueFull = 0;  // Unknown at once: the worker's queue was full
    std::uint64_t fetched = 0;    // requests the worker made
    std::uint64_t failed = 0;     // of which failed
    std::uint64_t evicted = 0;    // containers dropped to keep within capacity
};

class ContainerCache {
public:
    using Clock = std::chrono::steady_clock;
    // What the worker calls to ask about one id: a Client's inspect in the
    // daemon, anything in a test or a benchmark.
    using Fetcher = std::function<LookupResult(const std::string &id)>;

    // Asks the runtime through a Client of its own with these options.
    ContainerCache(ClientOptions client, CacheOptions options);
    ContainerCache(Fetcher fetcher, CacheOptions options);
    ~ContainerCache();
    ContainerCache(const ContainerCache &) = delete;
    ContainerCache &operator=(const ContainerCache &) = delete;

    // The answer for `id` (64 lowercase hex digits; anything else is Unknown
    // at once), from the cache when fresh, otherwise from the worker if it
    // answers before `deadline`. A deadline already past queues the id and
    // answers at once, for a caller that must not wait at all.
    CacheAnswer lookup(std::string_view id, Clock::time_point deadline);
    CacheAnswer lookup(std::string_view id, std::chrono::milliseconds wait) {
        return lookup(id, options_.time->now() + wait);
    }

    CacheCounters counters() const;
    std::size_t size() const;

private:
    struct Entry {
        CacheStatus status;
        std::shared_ptr<const ContainerInfo> info;
        Clock::time_point expires;
        std::list<std::string>::iterator lru;
    };

    // Lets the map be searched with a string_view: no copy of the id on a hit.
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void run();
    void store(const std::string &id, const LookupResult &result, Clock::time_point now);
    bool answerFromCache(std::string_view id, Clock::time_point now, CacheAnswer &out);

    Fetcher fetcher_;
    CacheOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable work_;      // the worker waits for ids
    std::condition_variable answered_;  // callers wait for answers
    std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> entries_;
    std::list<std::string> lru_;  // front: most recently used
    std::deque<std::string> queue_;
    std::unordered_set<std::string, IdHash, std::equal_to<>> pending_;  // queued or being fetched
    Clock::time_point backoffUntil_{};
    Clock::time_point lastWarn_{};
    bool warned_ = false;
    std::uint64_t unwarnedFailures_ = 0;
    bool stop_ = false;

    struct AtomicCounters {
        std::atomic<std::uint64_t> hits{0}, missed{0}, backedOff{0}, queueFull{0}, fetched{0}, failed{0}, evicted{0};
    } counters_;

    std::thread worker_;
};

}  // namespace vrex::runtime
