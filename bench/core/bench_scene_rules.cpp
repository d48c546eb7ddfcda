// Adding one path to a file-control list of 1,000, 10,000 and 100,000 paths:
// the whole rule operation (lock, load, change, save with fsync, policy text
// written with fsync, pending mark, plugin manager stand-in loaded and
// called, section compiled and sent through the interpreter stand-in),
// against two references measured in turn with it, each run: Python's json
// module loading and dumping the same document (timed inside Python, without
// flushing to disk), and the same round trip made durable as our save is
// (the dump written to a temporary file in the same directory, flushed with
// fsync, renamed over the target, the directory flushed). The durable one is
// the yardstick: two flushes, where the operation makes five (the pending
// mark's directory, the document and its directory, the policy text and its
// directory). Beside them, what those five flushed writes of the same files
// alone cost at that moment: on a busy disk they dominate and vary most.
//
//   bench_scene_rules [runs [paths ...]]   default: 21 runs of 1,000, 10,000
//                                          and 100,000 paths (7 of 100,000)
//
// The exported functions refuse any caller but the daemon, so this runs the
// operation one layer below them, with a context pointing at temporary files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bridges/vrex_interpreter.h"
#include "zorva_scene_document/rule_lists.h"
#include "operations/rule_operation.h"
#include "sysutil/atomic_file.h"
#include "test_util.h"
#include "zorva_scene_document/document_file.h"

using namespace zorva::scene;
using Clock = std::chrono::steady_clock;

namespace {

const InterpreterTable kStandIn{&compileInitPolicy, &deployPolicy, &compileSectionPolicy, &sendPolicy,
                                &modifyDynamicVariable};

// One run of each reference after an untimed warm-up round trip (the
// process is new each run, the library's is not): prints the plain and the
// durable round trip's milliseconds.
const char *kPython = R"(
import json, os, sys, time
path, out = sys.argv[1], sys.argv[2]
directory = os.path.dirname(out)

def plain():
    with open(path) as f:
        doc = json.load(f)
    with open(out, "w") as f:
        json.dump(doc, f, indent=2)

def durable():
    with open(path) as f:
        doc = json.load(f)
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=2)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, out)
    d = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(d)
    finally:
        os.close(d)

def ms(step):
    t0 = time.perf_counter()
    step()
    return (time.perf_counter() - t0) * 1000.0

plain()
print(ms(plain), ms(durable))
)";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string pathFor(int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "/var/lib/containers/storage/overlay/%08x/diff/etc/conf-%d", i * 2654435761u, i);
    return buf;
}

struct Figures {
    long bytes = 0;
    double addMs = 0;
    double pythonMs = 0;
    double durableMs = 0;  // the Python round trip, saved as our save does
    double floorMs = 0;    // the crash-safe writes alone
};

// What any crash-safe operation pays on this disk at this moment: the
// document and the policy text replaced (each flushed with its directory)
// and the pending mark's directory flushed.
double writeFloorMs(const std::string &dir, const std::string &doc, const std::string &text) {
    vrex::sys::ReplaceOptions options;
    auto t0 = Clock::now();
    bool ok = vrex::sys::replaceFile(dir + "/floor.json", doc, options).ok() &&
              vrex::sys::replaceFile(dir + "/floor.policy", text, options).ok();
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ok = ok && fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : 0;
}

// One list size: the document with `paths` paths, `runs` additions timed.
bool measure(int paths, int runs, Figures &out) {
    vrex::testing::TempDir dir;
    RuleContext ctx;
    ctx.documentPath = dir.file("zorva_container.json");
    ctx.documentLockPath = dir.file("run/zorva-scene-document.lock");  // taken as in the installed library
    ctx.policyPath = dir.file("zorva_container.policy");
    ctx.pendingMarkPath = ctx.policyPath + ".pending";
    ctx.kernelPolicyStatusPath = dir.file("status");
    ctx.sceneName = "zorva_container";
    ctx.interpreter = &kStandIn;
    PluginManagerLoader loader = systemPluginManagerLoader();
    loader.productInfoPath = dir.file("productinfo");
    loader.defaultDirectory = VREX_BENCH_PLUGINMGR_DIR;
    ctx.pluginManager = &loader;
    vrex::testing::writeFile(ctx.kernelPolicyStatusPath, "0\n");

    auto policy = loadPolicy(VREX_DEFAULT_SCENE_DOCUMENT_PATH);
    if (!policy)
        return false;
    auto *list = findVariable(policy.value(), kRuleLists[0]).value()->value.stringList();
    for (int i = 0; i < paths; ++i)
        list->push_back(pathFor(i));
    if (!savePolicy(ctx.documentPath, policy.value()))
        return false;
    out.bytes = static_cast<long>(vrex::testing::readFile(ctx.documentPath).size());
    // The first addition writes the first policy text (a full deployment).
    if (!changePathRule(ctx, RuleAction::Add, kRuleLists[0], "/first"))
        return false;

    std::vector<double> ms, floor, python, durable;
    const std::string docBytes = vrex::testing::readFile(ctx.documentPath);
    const std::string textBytes = vrex::testing::readFile(ctx.policyPath);
    for (int r = 0; r < runs; ++r) {
        std::string path = pathFor(paths + r);
        auto t0 = Clock::now();
        bool ok = changePathRule(ctx, RuleAction::Add, kRuleLists[0], path).ok();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok)
            return false;
        floor.push_back(writeFloorMs(dir.path(), docBytes, textBytes));
        auto py = vrex::testing::runProcess({"python3", "-c", kPython, ctx.documentPath, dir.file("python_out.json")});
        double plainMs = 0, durableMs = 0;
        if (py.exitCode != 0 || std::sscanf(py.out.c_str(), "%lf %lf", &plainMs, &durableMs) != 2)
            return false;
        python.push_back(plainMs);
        durable.push_back(durableMs);
    }
    out.addMs = median(ms);
    out.floorMs = median(floor);
    out.pythonMs = median(python);
    out.durableMs = median(durable);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::max(1, std::atoi(argv[i])));
    if (sizes.empty())
        sizes = {1000, 10000, 100000};
    // The "change section" lines go to /dev/null while timing.
    std::fflush(stdout);
    int savedOut = dup(1);
    int devNull = open("/dev/null", O_WRONLY);
    std::vector<std::pair<int, Figures>> results;
    bool ok = true;
    for (int paths : sizes) {
        dup2(devNull, 1);
        Figures f;
        ok = measure(paths, paths >= 100000 ? std::max(3, runs / 3) : runs, f) && ok;
        std::fflush(stdout);
        dup2(savedOut, 1);
        results.emplace_back(paths, f);
    }
    close(devNull);
    close(savedOut);
    if (!ok) {
        std::fprintf(stderr, "an operation failed\n");
        return 1;
    }
    std::printf("add one path to container.filectl.filectl_list (lock, load, change, save with fsync, policy text\n"
                "with fsync, pending mark, plugin manager and interpreter stand-ins), medians of %d runs\n"
                "(a third of them from 100,000 paths), each run beside one of each Python round trip\n",
                runs);
    std::printf("  %8s %11s %10s %10s %12s %14s %12s %18s\n", "paths", "doc bytes", "add ms", "python ms",
                "durable ms", "ratio durable", "ratio plain", "flushed writes ms");
    for (const auto &[paths, f] : results)
        std::printf("  %8d %11ld %10.3f %10.3f %12.3f %14.2f %12.2f %18.3f\n", paths, f.bytes, f.addMs, f.pythonMs,
                    f.durableMs, f.addMs / f.durableMs, f.addMs / f.pythonMs, f.floorMs);
    auto of = [&](int paths) -> const Figures * {
        for (const auto &[n, f] : results)
            if (n == paths)
                return &f;
        return nullptr;
    };
    const Figures *k1 = of(1000), *k10 = of(10000), *k100 = of(100000);
    if (k1 && k10 && k100) {
        // Ten times the paths may cost at most ten times the time (10% for
        // the noise of one figure): more says something grows faster than
        // the list.
        double small = k10->addMs / k1->addMs, large = k100->addMs / k10->addMs;
        std::printf("  growth: 1,000 -> 10,000 paths %.1fx, 10,000 -> 100,000 %.1fx (10x the paths each): %s\n", small,
                    large, small <= 11 && large <= 11 ? "at most linear" : "grows FASTER than linear");
    }
    if (k10)
        std::printf("  goal (10,000 paths at most 1.0x the durable python round trip): %s\n",
                    k10->addMs <= k10->durableMs ? "met" : "NOT met");
    return 0;
}
