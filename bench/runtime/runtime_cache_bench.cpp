// ContainerCache::lookup on answers already in the cache, with the cache full
// (4,096 containers) and the ids taken in turn, as the daemon does for the
// events of many containers; and with one id asked again and again, as for a
// burst of events of one container. Each run checks that every lookup was
// answered from the cache, so that the figure is of the fast path alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime_client/cache.h"

namespace {

using vrex::runtime::CacheOptions;
using vrex::runtime::CacheStatus;
using vrex::runtime::ContainerCache;
using vrex::runtime::LookupResult;
using vrex::runtime::Outcome;

constexpr int kContainers = 4096;

std::string idOf(int n) {
    static const char hex[] = "0123456789abcdef";
    std::string s(64, '0');
    for (int i = 63; n > 0; --i, n /= 16) s[i] = hex[n % 16];
    return s;
}

std::unique_ptr<ContainerCache> filledCache(std::vector<std::string> &ids) {
    CacheOptions opt;
    opt.capacity = kContainers;
    auto cache = std::make_unique<ContainerCache>(
        [](const std::string &id) {
            LookupResult r;
            r.outcome = Outcome::Found;
            r.info.id = id;
            r.info.name = "web-" + id.substr(56);
            r.info.imageName = "docker.io/library/nginx:1.25";
            return r;
        },
        opt);
    for (int i = 0; i < kContainers; ++i) {
        ids.push_back(idOf(i));
        if (cache->lookup(ids.back(), std::chrono::seconds(5)).status != CacheStatus::Found) std::abort();
    }
    return cache;
}

void BM_LookupCachedManyContainers(benchmark::State &state) {
    std::vector<std::string> ids;
    auto cache = filledCache(ids);
    const auto before = cache->counters();
    std::size_t i = 0;
    for (auto _ : state) {
        auto answer = cache->lookup(ids[i], std::chrono::milliseconds(50));
        benchmark::DoNotOptimize(answer);
        i = (i + 1) % ids.size();
    }
    const auto after = cache->counters();
    if (after.hits - before.hits != static_cast<std::uint64_t>(state.iterations()) || after.fetched != before.fetched)
        state.SkipWithError("a lookup was not answered from the cache");
}
BENCHMARK(BM_LookupCachedManyContainers);

void BM_LookupCachedOneContainer(benchmark::State &state) {
    std::vector<std::string> ids;
    auto cache = filledCache(ids);
    const auto before = cache->counters();
    for (auto _ : state) {
        auto answer = cache->lookup(ids[7], std::chrono::milliseconds(50));
        benchmark::DoNotOptimize(answer);
    }
    const auto after = cache->counters();
    if (after.hits - before.hits != static_cast<std::uint64_t>(state.iterations()) || after.fetched != before.fetched)
        state.SkipWithError("a lookup was not answered from the cache");
}
BENCHMARK(BM_LookupCachedOneContainer);

}  // namespace

BENCHMARK_MAIN();
