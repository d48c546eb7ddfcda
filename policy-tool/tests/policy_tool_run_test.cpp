// The tool's commands driven in-process on files of the test's own, for what
// the end-to-end tests cannot arrange: a kernel that fails or takes part of a
// record in the middle of a multi-policy write, and a kernel that is full.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/policy_parser.h"
#include "cli/policy_tool.h"
#include "commands/write_command.h"
#include "record_fixtures.h"
#include "vault_store_core/store_core.h"
#include "vault_store_core/store_error.h"
#include "sysutil/lock_file.h"
#include "test_util.h"

namespace {

using vrex::testing::CaptureOutput;
using vrex::testing::kStoreHead;
using vrex::testing::kStoreTail;
using vrex::testing::storeLine;
using vrex::testing::TempDir;

const std::string kIdA(64, 'a');
const std::string kIdB(64, 'b');
const std::string kIdC(64, 'c');

class ToolRun : public ::testing::Test {
protected:
    TempDir dir;
    std::string store = dir.file("container.xml");
    std::string kernel = dir.file("dockerstatus");
    std::string lock = dir.file("run/container-policy.lock");
    policy_tool::ToolPaths paths{store.c_str(), kernel.c_str(), lock.c_str()};

    void SetUp() override { vrex::testing::writeFile(kernel, ""); }

    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "container-policy-tool");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return policy_tool::run(static_cast<int>(args.size()), argv.data(), paths);
    }

    std::vector<std::string> storedIds() {
        _ContainerPolicy *p = nullptr;
        int n = 0;
        {
            CaptureOutput quiet;
            EXPECT_EQ(vault::load(store.c_str(), &p, &n), 0);
        }
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i)
            ids.emplace_back(p[i].container_id);
        std::free(p);
        return ids;
    }

    std::vector<_ContainerPolicy> parse(const std::string &spec) {
        auto r = policy_tool::parse_policy_arg(spec);
        EXPECT_TRUE(r.ok()) << r.error;
        return r.policies;
    }
};

// A kernel stand-in that takes the first `good` records and then answers
// each later write with `failure` (-1, or a byte count short of a record).
struct FlakyKernel {
    int good;
    ssize_t failure;
    std::vector<std::string> received;
    ssize_t operator()(const char *, const _ContainerPolicy &rec) {
        if (static_cast<int>(received.size()) >= good)
            return failure;
        received.emplace_back(rec.container_id);
        return sizeof rec;
    }
};

TEST_F(ToolRun, KernelFailureMidWayPersistsOnlyThePoliciesTheKernelTook) {
    for (ssize_t failure : {ssize_t{-1}, ssize_t{30}, ssize_t{0}}) {
        SCOPED_TRACE(failure);
        std::remove(store.c_str());
        FlakyKernel flaky{1, failure, {}};
        CaptureOutput cap;
        int rc = policy_tool::write_policies(parse(kIdA + ":4:1:0:1;" + kIdB + ":2:1:1:1;" + kIdC + ":0:0:0:0"), true,
                                             paths, std::ref(flaky));
        std::string out = cap.out(), err = cap.err();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(flaky.received, std::vector<std::string>{kIdA});
        EXPECT_EQ(storedIds(), std::vector<std::string>{kIdA});
        // Two policy lines, one success line: the third policy is never tried.
        EXPECT_NE(out.find("Policy: ID=" + kIdB), std::string::npos) << out;
        EXPECT_EQ(out.find("Policy: ID=" + kIdC), std::string::npos) << out;
        EXPECT_EQ(out.find("Successfully wrote policy to kernel"), out.rfind("Successfully wrote policy to kernel"));
        if (failure >= 0) {
            EXPECT_NE(err.find("write: the kernel took " + std::to_string(failure) + " of 69 bytes\n"),
                      std::string::npos)
                << err;
        }
    }
}

TEST_F(ToolRun, KernelRefusingTheFirstPolicyLeavesTheStoreAlone) {
    ASSERT_EQ(run({"write", "-p", kIdC + ":2:0:0:0"}), 0);  // a record to keep
    FlakyKernel flaky{0, -1, {}};
    CaptureOutput cap;
    EXPECT_EQ(policy_tool::write_policies(parse(kIdA + ":4:1:0:1"), true, paths, std::ref(flaky)), -1);
    cap.out();
    EXPECT_EQ(storedIds(), std::vector<std::string>{kIdC});
}

// A store add that fails after it replaced the file (its directory's fsync
// failed after the rename), and a store that then refuses the record put back.
// Refuses: fails saying why, as the store says it, with a line end in it.
enum class Add { Real, WritesThenFails, Fails, Refuses };
std::vector<Add> gAdds;
int plannedAdd(const char *path, const _ContainerPolicy *policy, std::chrono::milliseconds wait) {
    Add next = Add::Real;
    if (!gAdds.empty()) {
        next = gAdds.front();
        gAdds.erase(gAdds.begin());
    }
    if (next == Add::Fails)
        return -1;
    if (next == Add::Refuses) {
        vault::reportFailure("Not saving it: container on lines 2, 3\nof it");
        return -1;
    }
    int rc = vault::add_policy(path, policy, wait);
    return next == Add::WritesThenFails ? -1 : rc;
}

// What a failed persist puts back is what the store held before the write,
// not what it holds after its failure; the line says when it could not.
TEST_F(ToolRun, AFailedPersistPutsBackWhatTheStoreHeldBeforeTheWrite) {
    using vrex::testing::recordBytes;
    const std::string back = "; its previous record is back in the kernel\n";
    const std::string stillNew = ", which may still hold the new one; container-policy-tool sync, or the next "
                                 "successful write, puts the kernel back in line with the store\n";
    const std::string notBack = "; its previous record could not be put back in the store" + stillNew;
    const std::string reason = "Not saving it: container on lines 2, 3\\nof it";
    struct Case {
        std::string id;
        std::vector<Add> adds;
        std::string kernel;  // after
        std::string store;   // after
        std::string line;
    };
    const Case cases[] = {
        {kIdA, {Add::WritesThenFails}, recordBytes(kIdA, 2, 1, 1, 1), storeLine(kIdA, 2, 1, 1, 1), back},
        {kIdB, {Add::WritesThenFails}, recordBytes(kIdB, 0, 0, 0, 0), storeLine(kIdA, 2, 1, 1, 1), back},
        {kIdA, {Add::WritesThenFails, Add::Fails}, recordBytes(kIdA, 2, 1, 1, 1), storeLine(kIdA, 4, 1, 0, 1), notBack},
        // The store's reason, on the line that says what failed.
        {kIdA, {Add::Refuses}, recordBytes(kIdA, 2, 1, 1, 1), storeLine(kIdA, 2, 1, 1, 1), ": " + reason + back},
        {kIdA,
         {Add::WritesThenFails, Add::Refuses},
         recordBytes(kIdA, 2, 1, 1, 1),
         storeLine(kIdA, 4, 1, 0, 1),
         "; its previous record could not be put back in the store (" + reason + ")" + stillNew},
    };
    policy_tool::StoreWriter planned;
    planned.add = plannedAdd;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line + c.id);
        std::remove(store.c_str());
        {
            CaptureOutput quiet;
            ASSERT_EQ(run({"write", "-p", kIdA + ":2:1:1:1"}), 0);
        }
        gAdds = c.adds;
        CaptureOutput cap;
        EXPECT_EQ(policy_tool::write_policies(parse(c.id + ":4:1:0:1"), true, paths, policy_tool::write_kernel_record,
                                              planned),
                  -1);
        EXPECT_TRUE(cap.err().ends_with("Failed to persist policy " + c.id + " to XML" + c.line)) << cap.err();
        EXPECT_EQ(vrex::testing::readFile(kernel), c.kernel);
        EXPECT_EQ(vrex::testing::readFile(store), kStoreHead + c.store + kStoreTail);
    }
}

// Of two policies for one container, the second refused gets back the first,
// which the store took: what the store held before the write is read only
// for containers this write has not added to it.
TEST_F(ToolRun, ARefusedPolicyGetsBackTheOneThisWriteAddedBeforeIt) {
    using vrex::testing::recordBytes;
    {
        CaptureOutput quiet;
        ASSERT_EQ(run({"write", "-p", kIdA + ":2:1:1:1;" + kIdB + ":2:0:0:0"}), 0);
    }
    gAdds = {Add::Real, Add::Fails, Add::Fails};
    policy_tool::StoreWriter planned;
    planned.add = plannedAdd;
    CaptureOutput cap;
    // B's refusal reads the store as it was; A's, after it, must still get the A added.
    EXPECT_EQ(policy_tool::write_policies(parse(kIdA + ":4:1:0:1;" + kIdB + ":4:1:1:1;" + kIdA + ":0:0:0:0"), true,
                                          paths, policy_tool::write_kernel_record, planned),
              -1);
    EXPECT_EQ(vrex::testing::readFile(kernel), recordBytes(kIdA, 4, 1, 0, 1));
    EXPECT_EQ(vrex::testing::readFile(store),
              kStoreHead + storeLine(kIdA, 4, 1, 0, 1) + storeLine(kIdB, 2, 0, 0, 0) + kStoreTail);
    EXPECT_EQ(cap.err(), "Failed to persist policy " + kIdB + " to XML; its previous record is back in the kernel\n" +
                             "Failed to persist policy " + kIdA +
                             " to XML; its previous record is back in the kernel\n");
}

TEST_F(ToolRun, FullKernelFileIsAWriteFailure) {
    std::string full = "/dev/full";
    paths.kernel = full.c_str();
    CaptureOutput cap;
    EXPECT_EQ(run({"write", "-p", kIdA + ":4:1:0:1"}), -1);
    EXPECT_EQ(cap.err(), "write: No space left on device\n");
    EXPECT_FALSE(vrex::testing::fileExists(store));
}

TEST_F(ToolRun, RunCanBeCalledAgainAfterAnOptionError) {
    // getopt keeps state between calls; a stale index would skip "-p" here.
    {
        CaptureOutput cap;
        EXPECT_EQ(run({"write", "-x"}), 1);
        EXPECT_EQ(cap.err(), "Unknown option\nTry 'container-policy-tool --help' for more information.\n");
    }
    CaptureOutput cap;
    EXPECT_EQ(run({"write", "-n", "-p", kIdA + ":4:1:0:1"}), 0);
    EXPECT_EQ(vrex::testing::readFile(kernel).size(), 69u);
    EXPECT_NE(cap.out().find("XML persistence disabled (--no-xml)\n"), std::string::npos);
}

TEST_F(ToolRun, WriteClearAndSyncWaitForTheKernelTableLock) {
    ASSERT_EQ(run({"write", "-p", kIdC + ":2:0:0:0"}), 0);  // a store to sync
    const std::vector<std::vector<std::string>> commands = {
        {"write", "-p", kIdA + ":4:1:0:1"}, {"sync"}, {"write", "-n", "-p", kIdB + ":2:1:1:1"}, {"clear"}};
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        vrex::testing::writeFile(kernel, "before");
        vrex::sys::FileLock held;
        ASSERT_TRUE(held.acquire(lock, vrex::sys::LockOptions{}).ok());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            held.release();  // the parent's lock, shared by this copy of its descriptor
            if (std::freopen("/dev/null", "w", stdout) == nullptr)
                _exit(2);
            _exit(run(command) == 0 ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the command ran while another writer held the table";
        EXPECT_EQ(vrex::testing::readFile(kernel), "before");
        held.release();
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// A holder that never lets go: past the bound of --wait the command gives up
// with one line naming the lock and its holder, having changed nothing (the
// installed tool then exits 255).
TEST_F(ToolRun, AWaitForAHeldLockEndsAtItsBoundAndChangesNothing) {
    vrex::testing::writeFile(kernel, "before");
    vrex::sys::FileLock held;
    ASSERT_TRUE(held.acquire(lock, vrex::sys::LockOptions{}).ok());
    CaptureOutput cap;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--wait", "0.2", "write", "-p", kIdA + ":4:1:0:1"}), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(cap.err(), "Failed to lock the kernel policy table: gave up after 0.2 s waiting for the lock " + lock +
                             " held by process " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(vrex::testing::readFile(kernel), "before");
    EXPECT_FALSE(vrex::testing::fileExists(store));
    EXPECT_EQ(run({"--wait=-1", "sync"}), 1) << "a negative wait is refused";
}

// A store that cannot be cleared (here its lock is held past the bound) would
// put every policy back at the next boot's sync: clear fails with one line,
// before the kernel's table is touched.
TEST_F(ToolRun, ClearFailsAndKeepsTheKernelTableWhenTheStoreIsNotCleared) {
    ASSERT_EQ(run({"write", "-p", kIdA + ":4:1:0:1"}), 0);
    vrex::sys::FileLock held;
    vrex::sys::LockOptions noDirectory;
    noDirectory.makeDirectory = false;
    ASSERT_TRUE(held.acquire(store + vault::kLockSuffix, noDirectory).ok());
    CaptureOutput cap;
    EXPECT_EQ(run({"--wait", "0.05", "clear"}), -1);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "Failed to lock the policy store: gave up after 0.05 s waiting for the lock " + store +
                             vault::kLockSuffix + " held by process " + std::to_string(getpid()) +
                             "\nFailed to clear XML policies; the kernel's policies were not cleared\n");
    EXPECT_EQ(storedIds(), std::vector<std::string>{kIdA});
}

TEST_F(ToolRun, APlantedLockFileStopsTheCommandBeforeTheKernel) {
    ASSERT_EQ(mkdir(dir.file("run").c_str(), 0700), 0);
    ASSERT_EQ(symlink(kernel.c_str(), lock.c_str()), 0);
    vrex::testing::writeFile(kernel, "before");
    for (const char *command : {"write", "clear", "sync"}) {
        CaptureOutput cap;
        std::vector<std::string> args = {command};
        if (args[0] == "write")
            args = {"write", "-p", kIdA + ":4:1:0:1"};
        EXPECT_EQ(run(args), -1) << command;
        EXPECT_EQ(cap.err(), "Failed to lock the kernel policy table: " + lock +
                                 " is not a regular file of this user closed to others (mode 0600)\n")
            << command;
    }
    EXPECT_EQ(vrex::testing::readFile(kernel), "before");
    EXPECT_FALSE(vrex::testing::fileExists(store));
}

}  // namespace

// Each policy a write names, and each clear and sync, is one entry of the
// change journal with its own course; the store's code linked in adds none.
struct JournalCapture : vrex::journal::Sink {
    std::vector<std::string> entries;  // "change outcome old>new result"
    bool sendToJournal(const std::vector<vrex::journal::Field> &fields) override {
        std::map<std::string, std::string> f;
        for (const auto &field : fields)
            f[field.name] = field.value;
        entries.push_back(f["VREX_CHANGE"] + " " + f["VREX_OUTCOME"] + " " + f["VREX_OLD_STATUS"] + ">" +
                          f["VREX_NEW_STATUS"] + " " + f["VREX_RESULT"] + " " + f["VREX_CONTAINER_ID"].substr(0, 1));
        return true;
    }
    void sendToSyslog(int, const std::string &) override {}
};

TEST_F(ToolRun, EachChangeIsOneJournalEntryWithItsCourse) {
    const std::string two = kIdA + ":4:1:0:1;" + kIdB + ":2:1:1:1";
    const struct {
        const char *name;
        std::function<int()> act;
        std::vector<std::string> entries;
    } cases[] = {
        {"write two",
         [&] {
             return run({"write", "-p", two});
         },
         {"write done 2>4 0 a", "write done >2 0 b"}},
        {"write -n",
         [&] {
             return run({"write", "-n", "-p", kIdA + ":0:0:0:0"});
         },
         {"write-kernel done 2>0 0 a"}},
        {"kernel fails at the second",
         [&] {
             return policy_tool::write_policies(parse(two), true, paths, FlakyKernel{1, -1, {}});
         },
         {"write done 2>4 0 a", "write failed >2 255 b"}},
        {"store refuses",
         [&] {
             gAdds = {Add::Fails};
             return policy_tool::write_policies(parse(kIdA + ":4:1:0:1"), true, paths, policy_tool::write_kernel_record,
                                                {plannedAdd});
         },
         {"write undone 2>4 255 a"}},
        {"clear", [&] { return run({"clear"}); }, {"clear done 2> 0 a"}},
        {"sync", [&] { return run({"sync"}); }, {"sync done > 0 "}},
    };
    for (const auto &c : cases) {
        std::remove(store.c_str());
        {
            CaptureOutput quiet;
            ASSERT_EQ(run({"write", "-p", kIdA + ":2:1:1:1"}), 0);
        }
        JournalCapture sink;
        paths.journal = &sink;
        {
            CaptureOutput quiet;
            c.act();
        }
        paths.journal = nullptr;
        EXPECT_EQ(sink.entries, c.entries) << c.name;
    }
}
