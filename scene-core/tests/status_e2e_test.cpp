// End to end, inside the test sandbox: a driver installed as
// /usr/sbin/zorva-daemon calls the exports of the built library, which
// writes the real document path, the kernel status file and, through the
// real store library, the store file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "full_disk.h"
#include "record_fixtures.h"
#include "scene_e2e_util.h"
#include "system_paths.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace vrex::testing;

namespace {

// The fixture paths are bound by reference to the shared constants, so every test reads and writes
// the same sandbox locations that the installed daemon uses.
const std::string &kDaemon = kDaemonPath;
const std::string &kDocDir = kSceneDocumentDirectory;
const std::string &kDoc = kSceneDocumentPath;
const std::string &kKernel = kKernelStatusPath;
const std::string &kStoreFile = kStorePath;
// 64 lowercase hexadecimal digits: the only id form the policy store accepts, as the short-id case
// below shows, so most tests use this one id.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const auto &record = recordBytes;

class SceneE2E : public ::testing::Test {
protected:
    // Each test starts from a freshly installed daemon and document, no store file, and an
    // existing but empty kernel status file; the kernel file has to exist because the library
    // refuses to create it.
    void SetUp() override {
        VREX_REQUIRE_SANDBOX();
        // Both variables are required: the driver path and the store directory. Without them the
        // library environment cannot be built.
        ASSERT_FALSE(envOrEmpty("VREX_TEST_DRIVER").empty());
        ASSERT_FALSE(envOrEmpty("VREX_TEST_STORE_DIR").empty());
        scene_e2e::installDaemonAndDocument();
        fs::remove(kStoreFile);
        writeFile(kKernel, "");
    }

    // The program path becomes argv[0]. withStore set to false builds an environment in which the
    // store library cannot be loaded, which drives the undo path.
    ProcessResult run(std::vector<std::string> args, bool withStore = true, const std::string &program = kDaemon) {
        args.insert(args.begin(), program);
        return runProcess(args, "", scene_e2e::libraryEnv(withStore));
    }
};

}  // namespace

TEST_F(SceneE2E, TheDriverLoadsTheBuiltLibrariesAndTheInterpreterStandIn) {
    // The dynamic loader lists what it would load, and loads nothing.
    auto trace = runProcess({kDaemon}, "", {scene_e2e::libraryEnv()[0], "LD_TRACE_LOADED_OBJECTS=1"});
    ASSERT_EQ(trace.exitCode, 0) << trace.err;
    const std::string libraries = envOrEmpty("VREX_TEST_LIBRARY_PATH");
    // The text after the last colon of the search path is the directory expected to supply
    // libvrexinterpreter. The text before the first colon, used below, is the directory expected
    // to supply the built container library.
    const std::string standInDir = libraries.substr(libraries.rfind(':') + 1);
    EXPECT_NE(trace.out.find("libvrexinterpreter.so.1 => " + standInDir + "/libvrexinterpreter.so.1"),
              std::string::npos)
        << trace.out;
    EXPECT_NE(trace.out.find("libzorva_scene_container.so.0 => " + libraries.substr(0, libraries.find(':')) + "/"),
              std::string::npos)
        << trace.out;
}

TEST_F(SceneE2E, StatusChangesReachDocumentKernelAndStore) {
    // Status 2 is written to all three places at once: the kernel file, the store file and the
    // document.
    auto set = run({"set", kId, "2"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    // The store's own messages come first, then the bridge's line.
    const std::string storeLine = "Successfully added/updated policy for container " + kId + "\n";
    EXPECT_NE(set.out.find(storeLine), std::string::npos) << set.out;
    // ends_with pins the order of the output: the store's success line, then the library's
    // return-code line, then the bridge's result.
    EXPECT_TRUE(set.out.ends_with(storeLine + "vault_store_add_policy ret: 0\nresult: 0\n")) << set.out;
    // After a plain set, the kernel file holds exactly one record for kId with status 2 and the
    // three module values at 1.
    EXPECT_EQ(readFile(kKernel), record(kId, 2, 1, 1, 1));
    EXPECT_NE(readFile(kStoreFile).find(kId), std::string::npos);
    EXPECT_NE(readFile(kDoc).find("\"name\": \"" + kId + "\""), std::string::npos);
    EXPECT_EQ(run({"get", kId}).out, "result: 2\n");

    // The kernel file is emptied so the next assertion sees only the record written by set-module.
    writeFile(kKernel, "");
    auto setModule = run({"set-module", kId, "2", "0"});
    // rfind with position 0 matches only at offset 0, so this checks that the output starts with
    // the echoed input.
    EXPECT_EQ(setModule.out.rfind("Input module: 2, status: 0\n", 0), 0u) << setModule.out;
    EXPECT_TRUE(setModule.out.ends_with(storeLine + "vault_store_add_policy ret: 0\nresult: 0\n")) << setModule.out;
    // Setting module 2 to status 0 changes only the last record field, from 1 to 0. get-module
    // then reports 0 for module 2 and keeps 1 for module 1.
    EXPECT_EQ(readFile(kKernel), record(kId, 2, 1, 1, 0));
    EXPECT_EQ(run({"get-module", kId, "2"}).out, "result: 0\n");
    EXPECT_EQ(run({"get-module", kId, "1"}).out, "result: 1\n");

    // The store holds one record per id, updated in place.
    std::string store = readFile(kStoreFile);
    // The first and last occurrences are equal only when the id appears once, so the second write
    // replaced the record instead of appending one.
    EXPECT_EQ(store.find(kId), store.rfind(kId));
}

TEST_F(SceneE2E, CallersAtOtherPathsAreRefused) {
    const std::string before = readFile(kDoc);
    // Two callers run: the driver at its own build path, and a copy at a path that differs from
    // the daemon's by one character. Both are expected to be refused.
    for (const std::string &program : {envOrEmpty("VREX_TEST_DRIVER"), std::string("/usr/sbin/zorva-daemon2")}) {
        if (program != envOrEmpty("VREX_TEST_DRIVER"))
            fs::copy_file(kDaemon, program, fs::copy_options::overwrite_existing);
        auto r = run({"set", kId, "2"}, true, program);
        EXPECT_EQ(r.out, "permission denied: caller " + program + " is not the zorva daemon\nresult: -4\n");
        // The get output is cut at the offset where "result" appears in the set output, and the
        // rest must be the refusal code -4.
        EXPECT_EQ(run({"get", kId}, true, program).out.substr(r.out.find("result")), "result: -4\n");
    }
    // A refused caller changes neither the document nor the kernel file.
    EXPECT_EQ(readFile(kDoc), before);
    EXPECT_EQ(readFile(kKernel), "");
}

TEST_F(SceneE2E, IdsTheStoreCannotHoldAreRefusedAndAMissingStoreLibraryUndoesTheChange) {
    const std::string before = readFile(kDoc);
    auto shortId = run({"set", "web-1", "4"});
    EXPECT_EQ(shortId.out,
              "container id is not 64 hexadecimal digits, the only ids the policy store holds\nresult: -1\n");
    EXPECT_EQ(readFile(kKernel), "");
    EXPECT_EQ(readFile(kDoc), before);

    // Without the store library, the change that was already made is rolled back. The kernel file
    // is left holding kId's record with all four values zero rather than staying empty, and no
    // store file is created.
    auto noStore = run({"set", kId, "2"}, false);
    EXPECT_EQ(noStore.out, "the change could not be recorded in the policy store and was undone: "
                           "dlopen_vault_store_add_policy failed: libvault_store.so: cannot open shared object file: "
                           "No such file or directory\nresult: -19\n");
    EXPECT_EQ(readFile(kKernel), record(kId, 0, 0, 0, 0));
    EXPECT_EQ(readFile(kDoc), before);
    EXPECT_FALSE(fileExists(kStoreFile));
}

TEST_F(SceneE2E, BadArgumentsChangeNothing) {
    const std::string before = readFile(kDoc);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // 65 characters, one more than a full id, gives the too-long message.
    const std::string longId(65, 'a');
    for (const Case &c : std::vector<Case>{
             {{"set", longId, "2"}, "container id to long\nresult: -1\n"},
             {{"set", "-", "2"}, "container id is null\nresult: -1\n"},
             {{"set", "", "2"}, "container id is empty\nresult: -1\n"},
             {{"set", "bad\xfe", "2"}, "container id is not valid UTF-8: invalid utf-8 sequence\nresult: 1\n"},
             {{"get", "bad\xfe"}, "container id is not valid UTF-8: invalid utf-8 sequence\nresult: 1\n"},
             {{"get-module", "bad\xfe", "0"}, "container id is not valid UTF-8: invalid utf-8 sequence\nresult: -1\n"},
             {{"set", kId, "3"}, "invalid container status 3\nresult: -1\n"},
             {{"set-module", kId, "3", "1"}, "Input module: 3, status: 1\ninvalid module 3 or status 1\nresult: -1\n"},
             {{"set-module", kId, "0", "4"}, "Input module: 0, status: 4\ninvalid module 0 or status 4\nresult: -1\n"},
             {{"get-module", kId, "7"}, "invalid module 7\nresult: -1\n"},
             {{"--null-addon", "set", kId, "2"}, "invalid addon kind: addon info is null\nresult: -14\n"},
             {{"--kind", "3", "get", kId}, "invalid addon kind: 3\nresult: -14\n"},
             {{"set-module", kId, "0", "1"},
              "Input module: 0, status: 1\ncontainer " + kId + " not found\nresult: -3\n"},
         }) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 0);
        // The failure message shows the command and first argument, so a mismatch can be traced to
        // its case.
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    }
    EXPECT_EQ(readFile(kDoc), before);
    EXPECT_EQ(readFile(kKernel), "");
    // None of the bad-argument cases reaches the store, so the store file must still be missing.
    EXPECT_FALSE(fileExists(kStoreFile));
}

TEST_F(SceneE2E, BadDocumentsGiveTheirCodeAndStayUnchanged) {
    std::string good = readFile(kDoc);
    // 100 opening brackets that are never closed.
    std::string deepArray = "{\"scene\": ";
    for (int i = 0; i < 100; ++i)
        deepArray += "[";
    // 52,428,800 bytes: the valid document at the front and spaces after it, which is expected to
    // be refused like the malformed documents.
    std::string big(50u * 1024 * 1024, ' ');
    big.replace(0, good.size(), good);
    std::string wrongTypes = good;
    // 13 is the length of "priority": 0, so only the value is replaced, with a string where a
    // number was.
    wrongTypes.replace(wrongTypes.find("\"priority\": 0"), 13, "\"priority\": \"high\"");
    for (const std::string &doc :
         {std::string(), good.substr(0, good.size() / 3), std::string("<xml/>"), wrongTypes, deepArray, big}) {
        writeFile(kDoc, doc);
        auto set = run({"set", kId, "2"});
        // Two newlines mean exactly one reason line followed by the result line.
        EXPECT_EQ(std::count(set.out.begin(), set.out.end(), '\n'), 2) << set.out;
        EXPECT_TRUE(set.out.ends_with("\nresult: 1\n")) << set.out;
        // The same bad document yields 1 from set and set-module but -1 from get.
        EXPECT_TRUE(run({"get", kId}).out.ends_with("result: -1\n"));
        EXPECT_TRUE(run({"set-module", kId, "0", "0"}).out.ends_with("result: 1\n"));
        // EXPECT_TRUE with == prints only the size on failure, rather than dumping up to 50 MiB of
        // content.
        EXPECT_TRUE(readFile(kDoc) == doc) << "document changed (size " << doc.size() << ")";
    }
    EXPECT_EQ(readFile(kKernel), "");
}

TEST_F(SceneE2E, ModuleTree100LevelsDeepStillWorks) {
    std::string doc = readFile(kDoc);
    std::string inner = R"({"type":"leaf","enabled":true,"interactive":"disabled","modules":[],"rules":[],)"
                        R"("variables":[],"addon":""})";
    // 96 wrappers around the leaf make 97 levels. With the root, container and netctl levels this
    // totals 100.
    for (int i = 0; i < 96; ++i)
        inner = R"({"type":"m","enabled":true,"interactive":"disabled","rules":[],"variables":[],"addon":"",)"
                R"("modules":[)" +
                inner + "]}";
    // Hang the chain below the netctl module: with root, container and netctl, 100 levels.
    auto netctl = doc.find("\"type\": \"netctl\"");
    auto modules = doc.find("\"modules\": []", netctl);
    // 13 is the length of "modules": []. The search starts at netctl, so the empty module list
    // replaced is the first one after netctl.
    doc.replace(modules, 13, "\"modules\": [" + inner + "]");
    writeFile(kDoc, doc);
    EXPECT_TRUE(run({"set", kId, "4"}).out.ends_with("result: 0\n"));
    EXPECT_EQ(run({"get", kId}).out, "result: 4\n");
    EXPECT_NE(readFile(kDoc).find("\"type\": \"leaf\""), std::string::npos);
}

TEST_F(SceneE2E, FullDiskKeepsTheOldDocument) {
    const std::string before = readFile(kDoc);
    std::vector<std::string> names;
    std::string doc;
    ProcessResult r;
    {
        // The document directory is replaced by a 64 KiB tmpfs. Every result is captured inside
        // this block, before full goes out of scope.
        SmallTmpfs full(kDocDir, "64k");
        ASSERT_TRUE(full.ok()) << full.error();
        writeFile(kDoc, before);
        // With the filesystem completely full, even a small write of the new document fails with
        // ENOSPC.
        fillFileSystem(kDocDir + "/filler");  // to the last byte
        r = run({"set", kId, "2"});
        names = directoryEntries(kDocDir);
        doc = readFile(kDoc);
    }
    EXPECT_EQ(r.out, "failed to save " + kDoc + ": write: No space left on device\nresult: 1\n");
    EXPECT_EQ(doc, before);
    // Only the filler and the original document remain, so a failed save leaves no partial or
    // temporary file in the directory.
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "zorva_container.json"}));
    EXPECT_EQ(readFile(kKernel), "");
}

TEST_F(SceneE2E, MissingKernelFileIsNeverCreated) {
    // Without the kernel file, set must fail rather than create it. The file is restored
    // afterwards for later steps.
    fs::remove(kKernel);
    auto r = run({"set", kId, "2"});
    EXPECT_EQ(r.out, "write status policy failed: failed open container sys file: No such file or directory\n"
                     "result: 1\n");
    EXPECT_FALSE(fileExists(kKernel));
    writeFile(kKernel, "");
}

TEST_F(SceneE2E, AFailedKernelWriteLeavesTheDocumentAsItWas) {
    ASSERT_TRUE(run({"set", kId, "2"}).out.ends_with("result: 0\n"));
    const std::string before = readFile(kDoc);
    fs::remove(kKernel);
    // This is the second set on kId, so the store already holds a record, and it is loaded before
    // the failing kernel write.
    auto r = run({"set", kId, "4"});
    // The store's record is read before anything is written, to be put back
    // should the change fail.
    EXPECT_EQ(r.out, "Successfully loaded 1 policies from " + kStoreFile +
                         "\nwrite status policy failed: failed open container sys file: No such file or directory\n"
                         "result: 1\n");
    EXPECT_EQ(readFile(kDoc), before);
    writeFile(kKernel, "");
    // Once the kernel file is back, get still reports the status from the first set, so the failed
    // set of 4 left nothing behind.
    EXPECT_EQ(run({"get", kId}).out, "result: 2\n");
}

TEST_F(SceneE2E, AFifoAtTheDocumentPathIsRefusedAndHoldsNoLaterCallerUp) {
    fs::remove(kDoc);
    // A FIFO at the document path would block an open or read until a writer appears, unless the
    // library refuses non-regular files.
    ASSERT_EQ(::mkfifo(kDoc.c_str(), 0600), 0);
    const std::string refused = "failed to read " + kDoc + ": not a regular file\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Each call in turn: one left waiting would hold the document lock.
    for (const Case &c :
         std::vector<Case>{{{"set", kId, "2"}, refused + "result: 1\n"},
                           {{"set-module", kId, "0", "1"}, "Input module: 0, status: 1\n" + refused + "result: 1\n"},
                           {{"get", kId}, "get container status failed: " + refused + "result: -1\n"},
                           {{"set", kId, "4"}, refused + "result: 1\n"}}) {
        // timeout exits with 124 if a call blocks, so a hung call shows up as a wrong exit code
        // instead of stalling the suite.
        std::vector<std::string> argv = {"timeout", "20", kDaemon};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = runProcess(argv, "", scene_e2e::libraryEnv());
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << " did not return (124: timed out)";
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(readFile(kKernel), "");
    fs::remove(kDoc);  // the next set-up writes the document
}

TEST_F(SceneE2E, TheDaemonKeepsItsRightsAfterAnUpgradeReplacedItsFile) {
    // The --upgraded flag is passed to the driver ahead of each command. The same results as a
    // plain run are expected.
    auto set = run({"--upgraded", "set", kId, "2"});
    EXPECT_TRUE(set.out.ends_with("vault_store_add_policy ret: 0\nresult: 0\n")) << set.out << set.err;
    EXPECT_EQ(readFile(kKernel), record(kId, 2, 1, 1, 1));
    EXPECT_EQ(run({"--upgraded", "get", kId}).out, "result: 2\n");
    EXPECT_EQ(run({"--upgraded", "get-module", kId, "1"}).out, "result: 1\n");
}

// The boot unit's sync restores the store's state: a change the store
// refused must not stay in the kernel and the document until the reboot.
TEST_F(SceneE2E, AChangeAStoreItCannotFullyReadRefusedIsUndoneEverywhere) {
    // The record with status 2 is stored first, so the store and kernel have a known state to
    // return to.
    ASSERT_TRUE(run({"set", kId, "2"}).out.ends_with("result: 0\n"));
    const std::string before = readFile(kDoc);
    const std::string other(64, 'b');
    // An element spread over two lines: the store cannot read it.
    const std::string store = kStoreHead + storeLine(kId, 2, 1, 1, 1) + "  <policy id=\"" + other +
                              "\" global=\"2\"\n    exec=\"1\"/>\n" + kStoreTail;
    // The store file holds kId's readable one-line record plus the element for other that is split
    // over two lines.
    writeFile(kStoreFile, store);
    auto r = run({"set", kId, "0"});
    // The store's reason is on the core's line, and on the store's own.
    const std::string reason = "Not saving " + kStoreFile +
                               ": 1 policy element in it could not be read; the file must hold one policy per line";
    EXPECT_TRUE(r.out.ends_with("vault_store_add_policy ret: -1: " + reason + "\nSuccessfully loaded 1 policies from " +
                                kStoreFile +
                                "\nthe change could not be recorded in the policy store and was undone: the store "
                                "refused the record (vault_store_add_policy ret: -1: " +
                                reason + ")\nresult: -19\n"))
        << r.out;
    // The store also writes the reason to stderr, apart from the bridge's stdout line.
    EXPECT_NE(r.err.find(reason + "\n"), std::string::npos) << r.err;
    // The store file must be byte-identical, because the store refuses to save a file it could not
    // fully read.
    EXPECT_EQ(readFile(kStoreFile), store);
    EXPECT_EQ(readFile(kDoc), before);
    // What the store holds is what the kernel holds, and what get reports.
    EXPECT_EQ(readFile(kKernel), record(kId, 2, 1, 1, 1));
    EXPECT_EQ(run({"get", kId}).out, "result: 2\n");
}

// Any user can open the document's directory, and flock works on a read-only
// descriptor: an unprivileged holder of a flock on the directory must hold no
// change up, and the document's own lock must be a file no such user can
// open.
TEST_F(SceneE2E, AnUnprivilegedUserCanHoldNoChangeUp) {
    // The pipe lets the parent wait until the child reports that it holds the flock, so the set
    // runs only while the directory is locked.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::setpgid(0, 0);  // its own group, so that the sleep under flock goes with it
        ::dup2(ready[1], 1);
        ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "flock", "-x",
                 kDocDir.c_str(), "sh", "-c", "echo held; exec sleep 60", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char word[5] = {};
    // word has five bytes, so the four bytes read are zero-terminated before being compared with
    // "held".
    const bool held = ::read(ready[0], word, 4) == 4 && std::string(word) == "held";
    ::close(ready[0]);
    if (held) {
        // timeout 10 turns a set that blocks on the directory flock into exit code 124.
        auto set = runProcess({"timeout", "10", kDaemon, "set", kId, "2"}, "", scene_e2e::libraryEnv());
        EXPECT_EQ(set.exitCode, 0) << "the set did not return (124: timed out)";
        EXPECT_TRUE(set.out.ends_with("result: 0\n")) << set.out;
        EXPECT_EQ(readFile(kKernel), record(kId, 2, 1, 1, 1));
    }
    ::kill(-holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(held) << "the unprivileged holder did not take its lock";

    const std::string lock = "/run/vrex/zorva-scene-document.lock";
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    // lstat does not follow a symlink, so a link at the lock path fails S_ISREG. The lock must be
    // a regular root-owned file with mode 0600 and no special bits.
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600) << std::oct << st.st_mode;
    auto other =
        runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "flock", "-n", lock, "true"});
    // flock -n cannot even open a root-only 0600 file as uid 65534, so a nonzero exit means that
    // user cannot take the document's lock.
    EXPECT_NE(other.exitCode, 0) << "another user could open the lock";
}
