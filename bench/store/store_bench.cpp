// Store operations on a store of 10,000 records: load, add, find and sync
// to a kernel stand-in file, and beside them a plain read of the same file
// into memory. Prints each figure and the ratio of load to plain read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "record_fixtures.h"
#include "vault_store_core/store_core.h"

namespace {

// Number of records that writeStore saves; BM_Load aborts unless load reports exactly this count.
constexpr int kRecords = 10000;

struct Paths {
    std::string dir, store, kernel;
};

// Function-local static, so the benchmark functions see the paths that main fills in before any
// benchmark runs.
Paths &paths() {
    static Paths p;
    return p;
}

// Each argument after the id is derived from n; for n = 5 they are 4 (5 % 3 * 2), 1 (5 & 1), 1 and
// 0 ((5 >> 1) & 1).
_ContainerPolicy policyFor(int n) {
    return vrex::testing::makePolicy(vrex::testing::makeId(static_cast<unsigned long>(n)), n % 3 * 2, n & 1, 1,
                                     (n >> 1) & 1);
}

// The store prints a line per operation; keep it out of the figures.
class QuietStdout {
public:
    // Both stdio and iostream are flushed first, so output already buffered reaches the real
    // stdout and not /dev/null.
    QuietStdout() {
        std::fflush(stdout);
        std::cout.flush();
        saved_ = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    // Flushes before restoring fd 1, so anything printed while quiet is dropped rather than shown
    // later.
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// Called again at the start of BM_Add, BM_Find and BM_Sync, so each starts from the same kRecords
// records whatever an earlier benchmark added.
void writeStore() {
    std::vector<_ContainerPolicy> recs;
    for (int i = 0; i < kRecords; ++i)
        recs.push_back(policyFor(i));
    QuietStdout quiet;
    if (vault::save(paths().store.c_str(), recs.data(), kRecords) != 0)
        std::abort();
}

// Baseline for the load ratio: one open, fstat and read of the whole store file. The extra byte
// keeps the malloc size nonzero for an empty file.
void BM_PlainRead(benchmark::State &state) {
    for (auto _ : state) {
        int fd = open(paths().store.c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(st.st_size) + 1));
        ssize_t got = read(fd, buf, static_cast<size_t>(st.st_size));
        benchmark::DoNotOptimize(buf);
        if (got != st.st_size)
            std::abort();
        std::free(buf);
        close(fd);
    }
}

// The redirect is set up outside the timed loop. The record array that load returns is released
// here with free.
void BM_Load(benchmark::State &state) {
    QuietStdout quiet;
    for (auto _ : state) {
        _ContainerPolicy *recs = nullptr;
        int count = 0;
        if (vault::load(paths().store.c_str(), &recs, &count) != 0 || count != kRecords)
            std::abort();
        benchmark::DoNotOptimize(recs);
        std::free(recs);
    }
}

void BM_Add(benchmark::State &state) {
    writeStore();
    // policyFor(10001) has 4 as its second argument, so the toggle below gives 2, 0, 2, 0 across
    // iterations.
    _ContainerPolicy extra = policyFor(kRecords + 1);
    QuietStdout quiet;
    for (auto _ : state) {
        // The first add appends, the others update in place, turning
        // protection on and off.
        extra.global_switch = extra.global_switch == 2 ? 0 : 2;
        if (vault::add_policy(paths().store.c_str(), &extra) != 0)
            std::abort();
    }
}

void BM_Find(benchmark::State &state) {
    writeStore();
    // Looks up the id of the last record that writeStore saved; out is overwritten on each
    // iteration.
    _ContainerPolicy last = policyFor(kRecords - 1), out;
    QuietStdout quiet;
    for (auto _ : state)
        if (vault::find_policy(paths().store.c_str(), last.container_id, &out) != 0)
            std::abort();
}

void BM_Sync(benchmark::State &state) {
    writeStore();
    QuietStdout quiet;
    for (auto _ : state) {
        if (vault::sync_to_kernel(paths().store.c_str(), paths().kernel.c_str()) != 0)
            std::abort();
    }
}

// Benchmarks run in this order, so BM_Load sees the store that main wrote before BM_Add adds its
// record.
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Add)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sync)->Unit(benchmark::kMicrosecond);

// Keeps the console output and remembers each benchmark's time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Only iteration runs are kept, not repetition aggregates, and a later run of the same name
    // overwrites an earlier one.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv) {
    char dirTemplate[] = "/tmp/vrex-store-bench.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr)
        return 1;
    paths().dir = dirTemplate;
    paths().store = paths().dir + "/container.xml";
    paths().kernel = paths().dir + "/dockerstatus";
    int kfd = open(paths().kernel.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    close(kfd);
    writeStore();

    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The ratio is printed only when both benchmarks ran and the read time is above zero; for
    // example, 200 µs read and 800 µs load give 4.00.
    auto read = reporter.times.find("BM_PlainRead"), load = reporter.times.find("BM_Load");
    if (read != reporter.times.end() && load != reporter.times.end() && read->second > 0) {
        struct stat st;
        stat(paths().store.c_str(), &st);
        std::printf("store of %d records, %lld bytes: load / plain read = %.2f (goal: at most 5)\n", kRecords,
                    static_cast<long long>(st.st_size), load->second / read->second);
    }
    unlink(paths().store.c_str());
    // Removes the lock file beside the store as well, so the rmdir below finds the directory
    // empty.
    unlink((paths().store + ".lock").c_str());
    unlink(paths().kernel.c_str());
    rmdir(paths().dir.c_str());
    return 0;
}
