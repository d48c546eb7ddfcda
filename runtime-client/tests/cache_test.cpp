// The cache's bounds: the time a lookup may take, the life of each kind of
// answer, the least recently used dropped first, the queue, the back-off after
// a failure of the connection, and the rate of warnings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_runtime.h"
#include "runtime_client/cache.h"

namespace vrex::runtime {
namespace {

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string idOf(int n) {
    std::string s = std::to_string(n);
    return std::string(64 - s.size(), '0') + s;
}

LookupResult found(const std::string &id) {
    LookupResult r;
    r.outcome = Outcome::Found;
    r.info.id = id;
    r.info.name = "c" + id.substr(60);
    return r;
}

// A fetcher that holds every request until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return open; });
    }
};

TEST(ContainerCache, EachAnswerLivesItsTime) {
    struct Row {
        const char *what;
        Outcome outcome;
        Failure failure;
        CacheStatus status;
    };
    const std::vector<Row> rows = {
        {"found", Outcome::Found, Failure::None, CacheStatus::Found},
        {"no such container", Outcome::NotFound, Failure::None, CacheStatus::NotFound},
        {"HTTP 500: kept as unknown", Outcome::Failed, Failure::HttpStatus, CacheStatus::Unknown},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        CacheOptions opt;
        // Found kept 1 s, the others 400 ms: each is asked again only after its own time.
        opt.foundTtl = Ms(1000);
        opt.notFoundTtl = Ms(400);
        sys::ManualSteadyTime time;
        opt.time = &time;
        ContainerCache cache(
            [&](const std::string &id) {
                LookupResult r = found(id);
                r.outcome = row.outcome;
                r.failure = row.failure;
                return r;
            },
            opt);
        const std::string id = idOf(1);
        CacheAnswer a = cache.lookup(id, Ms(5000));
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(a.info != nullptr, row.status == CacheStatus::Found);
        if (a.info) {
            EXPECT_EQ(a.info->name, "c0001");
        }
        const Ms ttl = row.outcome == Outcome::Found ? opt.foundTtl : opt.notFoundTtl;
        time.advance(ttl - Ms(1));
        EXPECT_EQ(cache.lookup(id, Ms(5000)).status, row.status);
        EXPECT_EQ(cache.counters().fetched, 1u);
        time.advance(Ms(1));
        EXPECT_EQ(cache.lookup(id, Ms(5000)).status, row.status);
        EXPECT_EQ(cache.counters().fetched, 2u);
        EXPECT_EQ(cache.counters().backedOff, 0u);
    }
}

TEST(ContainerCache, DropsTheLeastRecentlyUsed) {
    CacheOptions opt;
    opt.capacity = 3;
    int fetches = 0;
    ContainerCache cache(
        [&](const std::string &id) {
            ++fetches;
            return found(id);
        },
        opt);
    for (int i : {1, 2, 3, 1, 4})
        EXPECT_EQ(cache.lookup(idOf(i), Ms(5000)).status, CacheStatus::Found);
    // 2 was the least recently used when 4 came: dropped; 1 was used again: kept.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.counters().evicted, 1u);
    EXPECT_EQ(cache.lookup(idOf(1), Ms(5000)).status, CacheStatus::Found);
    EXPECT_EQ(fetches, 4);
    EXPECT_EQ(cache.lookup(idOf(2), Ms(5000)).status, CacheStatus::Found);
    EXPECT_EQ(fetches, 5);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(ContainerCache, WaitsNoLongerThanTheDeadlineAndBoundsItsQueue) {
    Gate gate;
    CacheOptions opt;
    opt.queueCapacity = 2;
    std::atomic<int> fetches{0};
    ContainerCache cache(
        [&](const std::string &id) {
            ++fetches;
            gate.wait();
            return found(id);
        },
        opt);
    auto start = Clock::now();
    EXPECT_EQ(cache.lookup(idOf(1), Ms(50)).status, CacheStatus::Unknown);
    EXPECT_LT(Clock::now() - start, Ms(2000));
    // The worker has taken 1 off the queue before the queue is filled.
    for (int i = 0; i < 500 && fetches.load() == 0; ++i)
        std::this_thread::sleep_for(Ms(10));
    ASSERT_EQ(fetches.load(), 1);
    // Asked again while being fetched: not queued twice.
    EXPECT_EQ(cache.lookup(idOf(1), Ms(20)).status, CacheStatus::Unknown);
    EXPECT_EQ(cache.counters().missed, 2u);
    // The worker holds 1; 2 and 3 fill the queue; 4 finds it full and is not waited for.
    EXPECT_EQ(cache.lookup(idOf(2), Ms(1)).status, CacheStatus::Unknown);
    EXPECT_EQ(cache.lookup(idOf(3), Ms(1)).status, CacheStatus::Unknown);
    start = Clock::now();
    EXPECT_EQ(cache.lookup(idOf(4), Ms(5000)).status, CacheStatus::Unknown);
    EXPECT_LT(Clock::now() - start, Ms(2500)) << "waited for an id that was never queued";
    EXPECT_EQ(cache.counters().queueFull, 1u);
    gate.release();
    EXPECT_EQ(cache.lookup(idOf(3), Ms(5000)).status, CacheStatus::Found);
    EXPECT_EQ(cache.lookup(idOf(1), Ms(5000)).status, CacheStatus::Found);
    EXPECT_EQ(fetches.load(), 3);
    // Not an id: Unknown at once, nothing asked.
    EXPECT_EQ(cache.lookup("web1", Ms(5000)).status, CacheStatus::Unknown);
    EXPECT_EQ(fetches.load(), 3);
}

TEST(ContainerCache, BacksOffAfterATimeoutAndWarnsOnce) {
    testing::FakeRuntime fake;
    fake.set(testing::Behaviour::Silent);
    std::vector<std::string> warnings;
    std::mutex wm;
    CacheOptions opt;
    opt.backoff = Ms(1500);
    opt.warnInterval = Ms(60000);
    sys::ManualSteadyTime time;
    opt.time = &time;
    opt.warn = [&](const std::string &w) {
        std::lock_guard l(wm);
        warnings.push_back(w);
    };
    ClientOptions client;
    client.socketPath = fake.socketPath();
    client.timeout = Ms(100);
    client.verifySocket = false;
    ContainerCache cache(client, opt);

    auto start = Clock::now();
    EXPECT_EQ(cache.lookup(idOf(1), Ms(5000)).status, CacheStatus::Unknown);
    // The worker's request timed out after 100 ms and woke the caller then,
    // well before its own 5 s.
    EXPECT_LT(Clock::now() - start, Ms(2000));
    start = Clock::now();
    EXPECT_EQ(cache.lookup(idOf(2), Ms(5000)).status, CacheStatus::Unknown);
    EXPECT_LT(Clock::now() - start, Ms(2500)) << "waited while backing off";
    EXPECT_EQ(fake.requests(), 1);
    EXPECT_GE(cache.counters().backedOff, 2u);
    EXPECT_EQ(cache.counters().failed, 1u);

    // Until the back-off ends nothing is asked; after it, the runtime is
    // asked again, and the second failure falls inside the warning interval
    // and is not reported.
    time.advance(opt.backoff - Ms(1));
    EXPECT_EQ(cache.lookup(idOf(3), Ms(5000)).status, CacheStatus::Unknown);
    EXPECT_EQ(fake.requests(), 1);
    time.advance(Ms(1));
    fake.set(testing::Behaviour::CloseAtOnce);
    EXPECT_EQ(cache.lookup(idOf(3), Ms(5000)).status, CacheStatus::Unknown);
    EXPECT_EQ(fake.requests(), 2);
    EXPECT_EQ(cache.counters().failed, 2u);
    std::lock_guard l(wm);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("timeout"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace vrex::runtime
