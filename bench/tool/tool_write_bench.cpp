// The tool's commands on a store of 10,000 records and a scene document of
// as many containers, each beside the same work done in Python, in turn:
//
// - "write -p" for one container (whole process: the document locked and
//   read, the kernel record, the store loaded, updated and replaced, the
//   document replaced, the change's journal entry appended) against
//   tool_reference.py write: the store read with Python's XML parser and
//   written back, the document read and written back with the json module,
//   each through a flushed temporary file, a rename and a flushed
//   directory, and one journal line appended. Both flush four times: the
//   store, its directory, the document, its directory;
// - "list" (the store loaded and shown as a table) and "read" (one read of
//   the kernel's table, which does not touch the store) against
//   tool_reference.py list: the store read with Python's XML parser and
//   formatted as a table.
//
// The tool is timed as a whole process; Python inside itself, after an
// untimed round, so that the interpreter's start is not counted. Every
// file of both is in one scratch directory, on one file system.
//
//   tool_write_bench [ROUNDS [DIR]]     default: 5 rounds, a directory in /tmp
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "record_fixtures.h"
#include "test_util.h"
#include "vault_store_core/store_core.h"

namespace {

constexpr int kRecords = 10000;

// Runs argv with its output thrown away; the whole process's wall time in
// milliseconds, or exits when it fails.
double timeRun(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    const bool reaped = waitpid(pid, &status, 0) == pid;
    const auto end = std::chrono::steady_clock::now();
    if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed\n", argv[0].c_str(), argv.size() > 3 ? argv[3].c_str() : "");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The reference's own figure: the milliseconds it prints.
double reference(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"python3", TOOL_REFERENCE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = vrex::testing::runProcess(argv);
    double ms = 0;
    if (result.exitCode != 0 || std::sscanf(result.out.c_str(), "%lf", &ms) != 1) {
        std::fprintf(stderr, "tool_reference.py %s failed: %s\n", args[0].c_str(), result.err.c_str());
        std::exit(1);
    }
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One comparison: `rounds` of the tool and the reference, who goes first
// turning each round.
struct Pair {
    std::vector<double> tool, ref, ratios;
    void add(double t, double r) {
        tool.push_back(t);
        ref.push_back(r);
        ratios.push_back(t / r);
    }
    void print(const char *toolName, const char *refName, const char *goal) const {
        std::printf("  %-44s median %8.3f ms  (min %.3f, max %.3f)\n", toolName, median(tool),
                    *std::min_element(tool.begin(), tool.end()), *std::max_element(tool.begin(), tool.end()));
        std::printf("  %-44s median %8.3f ms  (min %.3f, max %.3f)\n", refName, median(ref),
                    *std::min_element(ref.begin(), ref.end()), *std::max_element(ref.begin(), ref.end()));
        std::printf("  ratio: %.2fx the reference (median of the rounds' ratios %.2fx)%s\n", median(tool) / median(ref),
                    median(ratios), goal);
    }
};

template <typename Tool, typename Ref>
Pair inTurn(int rounds, Tool tool, Ref ref) {
    Pair pair;
    for (int r = 0; r < rounds; ++r) {
        double t, f;
        if (r % 2 == 0) {
            t = tool(r);
            f = ref(r);
        } else {
            f = ref(r);
            t = tool(r);
        }
        pair.add(t, f);
    }
    return pair;
}

const char *fileSystemOf(const std::string &path) {
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0)
        return "unknown";
    switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:
        return "ext4";
    case 0x01021994:
        return "tmpfs";
    case 0x58465342:
        return "xfs";
    case 0x9123683E:
        return "btrfs";
    case 0x794C7630:
        return "overlayfs";
    default:
        return "other";
    }
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string dirTemplate = std::string(argc > 2 ? argv[2] : "/tmp") + "/tool-bench.XXXXXX";
    if (!mkdtemp(dirTemplate.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;
    const std::string store = dir + "/container.xml", kernel = dir + "/dockerstatus",
                      document = dir + "/zorva_container.json", journal = dir + "/journal.log";
    const std::string refStore = dir + "/ref-container.xml", refDocument = dir + "/ref-zorva_container.json",
                      refJournal = dir + "/ref-journal.log";

    std::vector<_ContainerPolicy> records;
    for (int i = 0; i < kRecords; ++i)
        records.push_back(vrex::testing::makePolicy(vrex::testing::makeId(static_cast<unsigned long>(i)), 2, 1, 0, 0));
    vrex::testing::writeFile(kernel, "");
    if (vault::save(store.c_str(), records.data(), kRecords) != 0)
        return 1;
    auto prepared = vrex::testing::runProcess(
        {"python3", TOOL_REFERENCE, "prepare", store, VREX_DEFAULT_SCENE_DOCUMENT_PATH, document});
    if (prepared.exitCode != 0) {
        std::fprintf(stderr, "tool_reference.py prepare failed: %s\n", prepared.err.c_str());
        return 1;
    }

    // A container in the middle of the store, its switches turned each
    // round, so that every write changes one record and both files keep
    // their size.
    const std::string id = vrex::testing::makeId(kRecords / 2);
    auto policy = [&](int r) { return id + (r % 2 ? ":2:1:0:0" : ":4:1:0:1"); };
    const std::vector<std::string> tool{TOOL_AT, store, kernel, "--document", document, "--journal", journal};
    auto toolRun = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = tool;
        argv.insert(argv.end(), args.begin(), args.end());
        return timeRun(argv);
    };
    // One write in the tool's own form of the document, then the same
    // files for the reference.
    toolRun({"write", "-p", policy(1)});
    std::filesystem::copy_file(store, refStore);
    std::filesystem::copy_file(document, refDocument);

    Pair write = inTurn(
        rounds,
        [&](int r) {
            return toolRun({"write", "-p", policy(r)});
        },
        [&](int r) {
            return reference({"write", refStore, refDocument, refJournal, policy(r)});
        });
    Pair list = inTurn(
        rounds, [&](int) { return toolRun({"list"}); },
        [&](int) {
            return reference({"list", store});
        });
    Pair read = inTurn(
        rounds, [&](int) { return toolRun({"read"}); },
        [&](int) {
            return reference({"list", store});
        });

    std::printf("store: %d records, %ju bytes; scene document: %d containers, %ju bytes; in %s (%s); %d rounds, "
                "in turn\n",
                kRecords, static_cast<std::uintmax_t>(std::filesystem::file_size(store)), kRecords,
                static_cast<std::uintmax_t>(std::filesystem::file_size(document)), dir.c_str(), fileSystemOf(dir),
                rounds);
    std::printf("write -p of one container (four fsyncs each: the store, its directory, the document, its "
                "directory)\n");
    write.print("container-policy-tool write -p (process)", "python: xml.etree, json, durable replace",
                " (goal: at most 2)");
    std::printf("list: the store loaded and shown as a table\n");
    list.print("container-policy-tool list (process)", "python: xml.etree parse and table", "");
    std::printf("read: one read of the kernel's table (the store is not read)\n");
    read.print("container-policy-tool read (process)", "python: xml.etree parse and table", "");

    std::filesystem::remove_all(dir);
    return 0;
}
