// status, write and remove over the scene document, the store, the policy
// text and the pending mark, each a file of the test's own: every kind of
// disagreement made for real and named with its mend; write and remove that
// leave none; and changes whose later step fails putting the earlier back.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "zorva_scene_document/document_file.h"
#include "zorva_scene_document/policy_text.h"
#include "cli/policy_tool.h"
#include "vault_store_core/store_core.h"
#include "vault_store_core/store_error.h"
#include "sysutil/lock_file.h"
#include "test_util.h"
#include "commands/write_command.h"

namespace {

using vrex::testing::CaptureOutput;
using vrex::testing::readFile;
using vrex::testing::TempDir;
using vrex::testing::writeFile;

const std::string kIdA(64, 'a');
const std::string kIdB(64, 'b');

class StatusRun : public ::testing::Test {
protected:
    TempDir dir;
    std::string store = dir.file("container.xml"), kernel = dir.file("dockerstatus");
    std::string lock = dir.file("run/table.lock"), docLock = dir.file("run/document.lock");
    std::string document = dir.file("zorva_container.json"), text = dir.file("zorva_container.policy");
    std::string pending = text + ".pending", none = dir.file("no-runtime.conf");
    // The module's status file; /proc stands for a mounted security file
    // system (a mount point), the test's directory for one not mounted.
    std::string moduleStatus = dir.file("vrex/status");
    policy_tool::ToolPaths paths{store.c_str(), kernel.c_str(), lock.c_str()};
    std::string out, err;

    void SetUp() override {
        writeFile(kernel, "");
        std::filesystem::create_directories(dir.file("vrex"));
        writeFile(moduleStatus, "0\n");
        paths.securityfs = "/proc";
        paths.moduleStatus = moduleStatus.c_str();
        writeFile(document, readFile(VREX_SHIPPED_DOCUMENT));
        paths.document = document.c_str();
        paths.documentLock = docLock.c_str();
        paths.policyText = text.c_str();
        paths.pendingMark = pending.c_str();
        paths.runtimeConfig = none.c_str();
        auto policy = zorva::scene::loadPolicy(document);
        ASSERT_TRUE(policy);
        writeFile(text, zorva::scene::generatePolicyText(policy.value()).value().text);
    }

    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "container-policy-tool");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        CaptureOutput cap;
        int rc = policy_tool::run(static_cast<int>(args.size()), argv.data(), paths);
        out = cap.out();
        err = cap.err();
        return rc;
    }

    void editContainers(const std::function<void(zorva::scene::Module &)> &edit) {
        auto policy = zorva::scene::loadPolicy(document);
        ASSERT_TRUE(policy);
        edit(*zorva::scene::findModule(policy.value(), "container").value());
        ASSERT_TRUE(zorva::scene::savePolicy(document, policy.value()));
    }

    std::optional<zorva::scene::Container> entry(const std::string &id) {
        auto policy = zorva::scene::loadPolicy(document);
        auto state =
            zorva::scene::readContainerState(*zorva::scene::findModule(policy.value(), "container").value(), id);
        return state ? std::optional(state.value()) : std::nullopt;
    }

    int countLines(const std::string &prefix) {
        int n = 0;
        for (std::size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
            ++n;
        return n;
    }
};

// Each way the views can part, made as an administrator or a crash would
// make it, with the line that names it and its mend; the kernel that
// enforces none of it; and the tool's own changes, which leave the views as
// one.
TEST_F(StatusRun, EachDisagreementIsNamedWithItsMendAndTheToolsChangesLeaveNone) {
    struct Case {
        const char *name;
        std::function<void()> make;
        int exit;
        std::string line;               // expected in the output ("" for none)
        bool module = true;             // the kernel module counts as loaded
        const char *table = "present";  // the kernel table's state
    };
    const std::string hostile = "evil\"\n\\id";
    const Case cases[] = {
        {"write",
         [&] {
             ASSERT_EQ(run({"write", "-p", kIdB + ":2:1:1:1"}), 0) << err;
         },
         0, ""},
        {"hand-edited store",
         [&] {
             auto rec = vrex::record::makeRecord<_ContainerPolicy>(kIdA, 2, 0, 0, 0);
             ASSERT_EQ(vault::add_policy(store.c_str(), &rec), 0);
         },
         1,
         "Disagreement: container " + kIdA +
             ": the scene document has 4:1:0:1, the store 2:0:0:0; "
             "container-policy-tool write -p " +
             kIdA + ":4:1:0:1 puts the document's in force everywhere"},
        {"store record without an entry",
         [&] {
             editContainers(
                 [&](zorva::scene::Module &m) { std::erase_if(m.variables, [&](auto &v) { return v.name == kIdA; }); });
         },
         1, "the store has 4:1:0:1, the scene document has no entry; container-policy-tool write -p " + kIdA},
        {"edited document",
         [&] {
             editContainers([&](zorva::scene::Module &m) {
                 m.variables.push_back({hostile, zorva::scene::VariableTypes::container({4, 1, 1, 1})});
             });
         },
         1, "the scene document has 4:1:1:1, the store has no record"},
        {"removed policy text",
         [&] {
             auto policy = zorva::scene::loadPolicy(document);
             ASSERT_TRUE(policy);
             zorva::scene::findVariable(policy.value(), "container.filectl.filectl_list")
                 .value()
                 ->value.stringList()
                 ->push_back("/etc/shadow");
             ASSERT_TRUE(zorva::scene::savePolicy(document, policy.value()));
             std::remove(text.c_str());
         },
         1, "zorva_container.policy is missing"},
        // No rule to deploy, as on a host where none was ever added.
        {"no policy text, no rule", [&] { std::remove(text.c_str()); }, 0, ""},
        {"edited policy text", [&] { writeFile(text, readFile(text) + "# hand edit\n"); }, 1,
         "is not the scene document's rendering"},
        {"pending deployment", [&] { writeFile(pending, ""); }, 1, "a deployment of the policy text is pending"},
        {"remove",
         [&] {
             ASSERT_EQ(run({"remove", kIdA}), 0) << err;
         },
         0, ""},
        // clear switches the document's entry off too, its controls kept.
        {"clear",
         [&] {
             ASSERT_EQ(run({"clear"}), 0) << err;
             ASSERT_TRUE(entry(kIdA));
             EXPECT_EQ(entry(kIdA)->status, 0);
             EXPECT_EQ(entry(kIdA)->exectl, 1);
         },
         0, ""},
        {"module status file missing", [&] { std::remove(moduleStatus.c_str()); }, 1,
         "the framework's kernel module is not loaded (" + moduleStatus +
             " is missing): nothing is enforced; load the framework's kernel module",
         false},
        {"module directory missing", [&] { std::filesystem::remove_all(dir.file("vrex")); }, 1,
         "kernel module is not loaded", false},
        {"security file system not mounted", [&] { paths.securityfs = dir.path().c_str(); }, 1,
         "is not mounted at " + dir.path() + ": nothing is enforced; mount -t securityfs securityfs " + dir.path(),
         false},
        {"kernel table empty", [&] { writeFile(kernel, ""); }, 1,
         "is empty while the store or the scene document protects 1 container; container-policy-tool sync", true,
         "empty"},
        {"kernel table missing", [&] { std::remove(kernel.c_str()); }, 1, "cannot be read (open ", true, "missing"},
        {"kernel table empty, nothing protected",
         [&] {
             ASSERT_EQ(run({"write", "-p", kIdA + ":0:1:0:1"}), 0) << err;
             writeFile(kernel, "");
         },
         0, "Kernel table: empty", true, "empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(store.c_str());
        std::remove(pending.c_str());
        SetUp();
        ASSERT_EQ(run({"write", "-p", kIdA + ":4:1:0:1"}), 0) << err;
        c.make();
        EXPECT_EQ(run({"status"}), c.exit) << out << err;
        EXPECT_EQ(countLines("Disagreement: "), c.exit) << out;
        if (!c.line.empty()) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        // The hostile id reaches neither the table nor the line raw.
        EXPECT_EQ(out.find(hostile), std::string::npos);

        const std::string metrics = dir.file("vrex.prom");
        ASSERT_EQ(run({"status", "--json", "--metrics", metrics}), c.exit) << err;
        auto json = nlohmann::json::parse(out);
        EXPECT_EQ(json["disagreements"].size(), static_cast<std::size_t>(c.exit));
        EXPECT_EQ(json["kernel_module"]["present"], c.module) << out;
        EXPECT_EQ(json["kernel_module"]["status"], c.module ? nlohmann::json("0\n") : nlohmann::json(nullptr));
        EXPECT_EQ(json["kernel_table_state"], c.table);
        const std::string prom = readFile(metrics);
        EXPECT_NE(prom.find("vrex_container_policy_disagreements " + std::to_string(c.exit) + "\n"), std::string::npos);
        EXPECT_NE(prom.find(std::string("\nvrex_container_kernel_module_loaded ") + (c.module ? "1" : "0") + "\n"),
                  std::string::npos)
            << prom;
        auto check = vrex::testing::runProcess({"promtool", "check", "metrics"}, prom);
        EXPECT_EQ(check.exitCode, 0) << prom << check.out << check.err;
        // The document's view of A, which remove takes away.
        const bool removed = std::string(c.name) == "remove";
        const bool off =
            std::string(c.name) == "clear" || std::string(c.name) == "kernel table empty, nothing protected";
        EXPECT_EQ(prom.find("container_id=\"" + kIdA + "\",container_name=\"\"} 4\n") != std::string::npos,
                  !removed && !off && std::string(c.name) != "store record without an entry")
            << prom;
        if (std::string(c.name) == "edited document") {
            EXPECT_NE(prom.find("container_id=\"evil\\\"\\n\\\\id\""), std::string::npos) << prom;
        }
    }
}

// status reads: it changes no file while it answers, shares its locks with
// other readers, and answers "cannot tell" on a document it cannot read or a
// lock a writer holds past --wait.
TEST_F(StatusRun, ReadsUnderSharedLocksAndCannotTellWhatItCannotRead) {
    ASSERT_EQ(run({"write", "-p", kIdA + ":4:1:0:1"}), 0) << err;
    const std::string before = readFile(document) + readFile(store) + readFile(text);
    struct Case {
        const char *name;
        std::string lockPath;  // held by the test during the status ("" none)
        bool shared;
        std::string documentText;  // replaces the document ("" keeps it)
        int exit;
        std::string line;
    };
    const Case cases[] = {
        {"agreeing", "", false, "", 0, ""},
        {"another reader", docLock, true, "", 0, ""},
        {"a writer on the document", docLock, false, "", 2, "Failed to lock the scene document: gave up after 0 s"},
        {"a writer on the kernel table", lock, false, "", 2, "Failed to lock the kernel policy table"},
        {"a writer on the store", store + ".lock", false, "", 2, "Failed to lock the store"},
        {"unreadable document", "", false, "{ not json", 2, "Cannot read the scene document"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vrex::sys::FileLock held;
        if (!c.lockPath.empty()) {
            ASSERT_TRUE(held.acquire(c.lockPath, {std::chrono::milliseconds(0), true, c.shared}).ok());
        }
        const std::string kept = readFile(document);
        if (!c.documentText.empty())
            writeFile(document, c.documentText);
        EXPECT_EQ(run({"--wait", "0", "status", kIdA}), c.exit) << out << err;
        if (!c.line.empty()) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        writeFile(document, kept);
        EXPECT_EQ(readFile(document) + readFile(store) + readFile(text), before);
    }
}

// The metrics file is replaced whole, 0644 whatever the umask; a symbolic
// link or anything but a regular file at its path is refused, and what the
// link points to is left alone. Its directory is reached without following a
// link, and one a group or others may write is refused: a directory swapped
// for a link cannot lead the write elsewhere.
TEST_F(StatusRun, MetricsReplaceOnlyARegularFileInADirectoryNobodyElseCanChange) {
    const std::string target = dir.file("vrex.prom"), victim = dir.file("victim");
    const std::string elsewhere = dir.file("elsewhere"), linked = dir.file("linked/vrex.prom");
    const std::string open = dir.file("open/vrex.prom");
    const auto directory = [&](mode_t mode) {
        ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.file("open").c_str(), mode), 0);
    };
    struct Case {
        const char *name;
        std::function<void()> make;
        int exit;
        std::string path;
        std::string line;  // in the refusal
    };
    const Case cases[] = {
        {"no file yet", [] {}, 0, target, ""},
        {"an old file", [&] { writeFile(target, "old\n"); }, 0, target, ""},
        {"a symbolic link", [&] { ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0); }, 2, target, "metrics"},
        {"a directory", [&] { ASSERT_EQ(::mkdir(target.c_str(), 0700), 0); }, 2, target, "metrics"},
        {"a link on the way",
         [&] {
             ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), dir.file("linked").c_str()), 0);
         },
         2, linked, "(a symbolic link is not followed)"},
        {"a directory others may write", [&] { directory(0757); }, 2, open, "is writable by others"},
        {"a directory its group may write", [&] { directory(0775); }, 2, open, "writable by"},
        {"a directory of root's, 0755", [&] { directory(0755); }, 0, open, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"vrex.prom", "elsewhere", "linked", "open"})
            std::filesystem::remove_all(dir.file(name));
        writeFile(victim, "victim\n");
        c.make();
        const mode_t was = ::umask(077);
        const int rc = run({"status", "--metrics", c.path});
        ::umask(was);
        EXPECT_EQ(rc, c.exit) << err;
        EXPECT_EQ(readFile(victim), "victim\n");
        EXPECT_FALSE(vrex::testing::fileExists(elsewhere + "/vrex.prom"));
        struct stat st {};
        if (c.exit == 0) {
            ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_NE(readFile(c.path).find("vrex_container_policy_disagreements 0\n"), std::string::npos);
        } else {
            EXPECT_FALSE(::lstat(c.path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

// A kernel stand-in that refuses its write number `refused` (from 0) and
// takes every other; it records what it took.
struct Kernel {
    int refused;
    int calls = 0;
    std::vector<_ContainerPolicy> taken;
    ssize_t operator()(const char *, const _ContainerPolicy &rec) {
        if (calls++ == refused)
            return -1;
        taken.push_back(rec);
        return sizeof rec;
    }
};

int failAdd(const char *, const _ContainerPolicy *, std::chrono::milliseconds) { return -1; }
// Refuses saying why, as the store does: the line that says what failed
// carries the reason.
int failRemove(const char *, const char *, std::chrono::milliseconds) {
    vault::reportFailure("Failed to lock the store");
    return -1;
}

// A change whose later step fails: the earlier steps are put back, the
// document, the store and the kernel hold what they held, and a line says so.
TEST_F(StatusRun, AChangeWhoseLaterStepFailsPutsTheEarlierBack) {
    // While it lives, no file may grow past 3 KiB (a write past it fails
    // with EFBIG): the store's file and the captured output stay below, the
    // scene document (4 KiB) cannot be saved.
    struct SmallFiles {
        rlimit was{};
        void (*handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
        SmallFiles() {
            ::getrlimit(RLIMIT_FSIZE, &was);
            rlimit small = was;
            small.rlim_cur = 3072;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        ~SmallFiles() {
            ::setrlimit(RLIMIT_FSIZE, &was);
            ::signal(SIGXFSZ, handler);
        }
    };
    struct Case {
        const char *name;
        bool remove;
        int kernelGood;
        policy_tool::StoreWriter store;
        bool smallFiles;
        std::string line;
    };
    const Case cases[] = {
        {"write: store refuses",
         false,
         100,
         {failAdd, vault::remove_policy},
         false,
         "to XML; its previous record is back"},
        {"write: document cannot be saved", false, 100, {}, true, "in the scene document; its previous record is back"},
        {"remove: kernel fails on the second", true, 1, {}, false, "from the kernel; its previous record is back"},
        {"remove: store refuses",
         true,
         100,
         {vault::add_policy, failRemove},
         false,
         "from XML: Failed to lock the store; its previous record is back"},
        {"remove: document cannot be saved", true, 100, {}, true, "scene document; its previous record is back"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(store.c_str());
        SetUp();
        ASSERT_EQ(run({"write", "-p", kIdA + ":4:1:0:1;" + kIdB + ":2:0:0:0"}), 0) << err;
        const std::string docBefore = readFile(document), storeBefore = readFile(store);
        Kernel k{c.kernelGood, 0, {}};
        int rc;
        {
            CaptureOutput cap;
            std::optional<SmallFiles> small;
            if (c.smallFiles)
                small.emplace();
            rc = c.remove ? policy_tool::remove_containers({kIdA, kIdB}, paths, std::ref(k), c.store)
                          : policy_tool::write_policies({vrex::record::makeRecord<_ContainerPolicy>(kIdA, 0, 0, 0, 0)},
                                                        true, paths, std::ref(k), c.store);
            small.reset();
            cap.out();
            err = cap.err();
        }
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(readFile(document), docBefore);
        EXPECT_EQ(readFile(store), storeBefore);
        // The kernel's last record for A is its record before the change.
        const _ContainerPolicy *lastA = nullptr;
        for (const auto &rec : k.taken)
            if (std::string(rec.container_id) == kIdA)
                lastA = &rec;
        ASSERT_NE(lastA, nullptr);
        EXPECT_EQ(lastA->global_switch, 4);
        EXPECT_EQ(lastA->exec_control, 1);
    }
}

}  // namespace

namespace {

using policy_tool::ChangeEntry;

// Change entries a test lays out, newest first, as the journal gives them.
class ListedEntries : public policy_tool::ChangeEntries {
public:
    explicit ListedEntries(std::vector<ChangeEntry> entries) : entries_(std::move(entries)) {}
    std::optional<ChangeEntry> previous() override {
        if (next_ == entries_.size())
            return std::nullopt;
        return entries_[next_++];
    }

private:
    std::vector<ChangeEntry> entries_;
    std::size_t next_ = 0;
};

const std::string kIdC(64, 'c');
constexpr const char *kUnset = "4294967295";

ChangeEntry changeEntry(const std::string &id, const char *change, const char *outcome, std::uint64_t atSeconds,
                        const char *loginUid = "0", const char *sudo = "", const char *program = "/usr/sbin/tool") {
    return {id, change, outcome, atSeconds * 1000000, loginUid, sudo, program, "0"};
}

}  // namespace

// Which entry says when a container's switches were set and by whom: the
// newest done one that names it, or a clear that names no container; never
// a failed one, another container's, one that sets no switches, or one past
// the bound on entries read.
TEST(LastChanges, TheNewestDoneEntryThatSetTheContainersSwitches) {
    struct Case {
        const char *name;
        std::vector<ChangeEntry> entries;                                   // newest first
        std::map<std::string, std::pair<std::uint64_t, std::string>> want;  // id: seconds, by
        std::size_t maxEntries = 100;
    };
    const Case cases[] = {
        {"a failed or undone change is passed over",
         {changeEntry(kIdA, "write", "failed", 9), changeEntry(kIdA, "status", "undone", 8),
          changeEntry(kIdA, "status", "incomplete", 7), changeEntry(kIdA, "module-status", "done", 6),
          changeEntry(kIdA, "write", "done", 5)},
         {{kIdA, {6, "root"}}}},
        {"another container's entry is not this one's",
         {changeEntry(kIdB, "write", "done", 9), changeEntry(kIdA, "write-kernel", "done", 4, kUnset, "alice")},
         {{kIdA, {4, "alice"}}, {kIdB, {9, "root"}}}},
        {"a clear naming no container counts for every one not yet found",
         {changeEntry(kIdA, "write", "done", 9),
          changeEntry("", "clear", "done", 8, kUnset, "", "/usr/sbin/zorva-daemon"),
          changeEntry(kIdB, "write", "done", 2)},
         {{kIdA, {9, "root"}}, {kIdB, {8, "/usr/sbin/zorva-daemon"}}, {kIdC, {8, "/usr/sbin/zorva-daemon"}}}},
        {"a clear naming a container counts for that one",
         {changeEntry(kIdB, "clear", "done", 8), changeEntry(kIdA, "remove", "done", 3, kUnset, "", "")},
         {{kIdA, {3, "uid 0"}}, {kIdB, {8, "root"}}}},
        {"a failed clear, a sync and a rule change set no switches",
         {changeEntry("", "clear", "failed", 9), changeEntry("", "sync", "done", 8),
          changeEntry(kIdA, "rule-add", "done", 7), changeEntry(kIdA, "status", "done", 1)},
         {{kIdA, {1, "root"}}}},
        {"entries past the bound are not read",
         {changeEntry(kIdB, "write", "done", 9), changeEntry(kIdA, "write", "done", 1)},
         {{kIdB, {9, "root"}}},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListedEntries entries(c.entries);
        const policy_tool::HistoryBounds bounds{std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                                c.maxEntries};
        const auto found = policy_tool::last_changes(entries, {kIdA, kIdB, kIdC}, bounds);
        std::map<std::string, std::pair<std::uint64_t, std::string>> got;
        for (const auto &[id, last] : found)
            got[id] = {last.atUsec / 1000000, last.by};
        EXPECT_EQ(got, c.want);
    }
}

// status shows each container's switches in list's words beside the
// numbers, and when and by whom they were set ("-" and null without an
// entry), in the table and in the JSON.
TEST_F(StatusRun, ShowsTheSwitchesNamedAndWhenAndByWhomTheyWereSet) {
    static std::vector<ChangeEntry> journal;
    journal = {changeEntry(kIdA, "write", "done", 1797260645, kUnset, "alice")};
    ASSERT_EQ(run({"write", "-p", kIdA + ":4:1:0:1"}), 0) << err;
    ASSERT_EQ(run({"write", "-p", kIdB + ":2:0:1:0"}), 0) << err;
    paths.changeEntries = [](const std::vector<std::string> &) -> std::unique_ptr<policy_tool::ChangeEntries> {
        return std::make_unique<ListedEntries>(journal);
    };
    ASSERT_EQ(run({"status"}), 0) << err;
    // A container's row, word by word.
    const auto row = [&](const std::string &id) {
        std::istringstream line(
            out.substr(out.find(id + "  "), out.find('\n', out.find(id + "  ")) - out.find(id + "  ")));
        return std::vector<std::string>(std::istream_iterator<std::string>(line), {});
    };
    const std::string a = "SOFTMODE/ENABLED/DISABLED/ENABLED", b = "ON/DISABLED/ENABLED/DISABLED";
    EXPECT_EQ(row(kIdA),
              (std::vector<std::string>{kIdA, "4:1:0:1", a, "4:1:0:1", a, "yes", "2026-12-14T15:04:05Z", "alice"}))
        << out;
    EXPECT_EQ(row(kIdB), (std::vector<std::string>{kIdB, "2:0:1:0", b, "2:0:1:0", b, "yes", "-", "-"})) << out;
    ASSERT_EQ(run({"status", "--json"}), 0) << err;
    const auto json = nlohmann::json::parse(out);
    ASSERT_EQ(json["containers"].size(), 2u) << out;
    EXPECT_EQ(json["containers"][0]["set_at"], "2026-12-14T15:04:05Z");
    EXPECT_EQ(json["containers"][0]["set_by"], "alice");
    EXPECT_EQ(json["containers"][1]["set_at"], nullptr);
    EXPECT_EQ(json["containers"][1]["set_by"], nullptr);
}
