// container-policy-tool end to end: the built program at the real paths in
// the test sandbox, the kernel status file stood in by a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "tool_e2e_util.h"

namespace {

using namespace tool_e2e;
using vrex::testing::readFile;
using vrex::testing::writeFile;

const std::string kIdA = std::string(64, 'a');
const std::string kIdB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
const std::string kIdC = std::string(64, 'c');
// kHead and kTail are the store's text before and after its policy lines; storeLine gives one line
// per policy between them.
const std::string &kHead = vrex::testing::kStoreHead;
const std::string &kTail = vrex::testing::kStoreTail;

class ToolE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests use the real system paths, so they run only where the sandbox provides them,
        // each from a reset state.
        VREX_REQUIRE_SANDBOX();
        resetState();
    }
    void TearDown() override {
        // A test may delete the kernel file; recreating it empty with mode 0600 leaves the next
        // test a file to write to.
        if (!vrex::testing::fileExists(kKernel)) {
            writeFile(kKernel, "");
            ::chmod(kKernel.c_str(), 0600);
        }
    }

    // A store holding kIdC and a kernel file with known bytes: what every
    // refused command must leave exactly as it was.
    void seed() {
        makeStoreDir();
        writeFile(kStore, kHead + storeLine(kIdC, 2, 1, 1, 1) + kTail);
        writeFile(kKernel, "kernel table");
    }
    // Compares whole files byte for byte, so even a rewrite with the same content but another
    // layout would fail.
    void expectUntouched() {
        EXPECT_EQ(readFile(kStore), kHead + storeLine(kIdC, 2, 1, 1, 1) + kTail);
        EXPECT_EQ(readFile(kKernel), "kernel table");
    }
};

// Help and version wherever they stand, touching nothing; a usage error is
// its own line and one pointing to --help, never the whole usage.
TEST_F(ToolE2E, CommandLineConventionsGiveUsageVersionOrAPointerToHelp) {
    // usage takes the program's path, so help text compared later for a copied binary is built
    // from that copy's path.
    const std::string help = usage(tool()), version = "container-policy-tool " VREX_TOOL_VERSION "\n";
    const std::string spec = kIdA + ":4:1:0:1";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
    };
    // Help and version win wherever they stand, even after an unknown command or other options.
    // With no arguments, usage goes to stdout but the exit is 1. Commands are case-sensitive, and
    // an empty string is an unknown command too.
    const Case cases[] = {
        {{}, 1, help, ""},
        {{"help"}, 0, help, ""},
        {{"--help"}, 0, help, ""},
        {{"-h"}, 0, help, ""},
        {{"frob", "--help"}, 0, help, ""},
        {{"--wait", "5", "clear", "-h"}, 0, help, ""},
        {{"write", "-p", spec, "--help"}, 0, help, ""},
        {{"--version"}, 0, version, ""},
        {{"sync", "--version"}, 0, version, ""},
        {{"frob"}, 1, "", "Unknown command: frob\n" + tryHelp(tool())},
        {{"Write"}, 1, "", "Unknown command: Write\n" + tryHelp(tool())},
        {{""}, 1, "", "Unknown command: \n" + tryHelp(tool())},
        {{"--wait", "x", "sync"},
         1,
         "",
         "Invalid --wait value: seconds from 0 to 86400 are accepted\n" + tryHelp(tool())},
        {{"--wait", "1", "--wait", "2", "sync"}, 1, "", "--wait given more than once\n" + tryHelp(tool())},
        {{"--runtime-socket=", "list"}, 1, "", "--runtime-socket needs the runtime's API socket\n" + tryHelp(tool())},
        {{"write", "-n"}, 1, "", "Error: -p, --policy option is required for write command\n" + tryHelp(tool())},
    };
    for (const Case &c : cases) {
        // Every case starts from the same seeded files, so damage done by one case cannot pass
        // unseen into the next.
        seed();
        auto r = runTool(c.args);
        // Labels a failure by its first argument, since several cases differ only later in the
        // list.
        const std::string shown = c.args.empty() ? "(none)" : c.args.front() + " ...";
        EXPECT_EQ(r.exitCode, c.exitCode) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        expectUntouched();
    }
}

TEST_F(ToolE2E, OptionsGivenToCommandsWithoutOptionsTouchNothing) {
    for (const char *cmd : {"read", "clear", "sync", "help"}) {
        // A command that takes no options refuses any extra argument, a plain word included, with
        // the same one-line message.
        for (const char *extra : {"-p", "--json", "x", "-n"}) {
            seed();
            auto r = runTool({cmd, extra});
            EXPECT_EQ(r.exitCode, 1) << cmd << " " << extra;
            EXPECT_EQ(r.err, "Unknown option\n" + tryHelp(tool()));
            EXPECT_EQ(r.out, "");
            expectUntouched();
        }
    }
    seed();
    // list accepts --json but no word after it.
    auto list = runTool({"list", "--json", "x"});
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_EQ(list.err, "Unknown option\n" + tryHelp(tool()));
}

TEST_F(ToolE2E, WriteOfOnePolicySendsOneRecordAndPersistsIt) {
    makeStoreDir();
    auto r = runTool({"write", "-p", kIdA + ":4:1:0:1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(kKernel), recordBytes(kIdA, 4, 1, 0, 1));
    // rfind from position 0 matches only at the start, so these two lines must open stdout, ahead
    // of the store's own message.
    EXPECT_EQ(r.out.rfind("Policy: ID=" + kIdA +
                              ", Global=4, Exec=1, Net=0, File=1\n"
                              "Successfully wrote policy to kernel\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Successfully added/updated policy for container " + kIdA + "\n"), std::string::npos);
    EXPECT_EQ(readFile(kStore), kHead + storeLine(kIdA, 4, 1, 0, 1) + kTail);
}

TEST_F(ToolE2E, WriteForAnotherContainerKeepsTheOthersAndUpdatesInPlace) {
    makeStoreDir();
    ASSERT_EQ(runTool({"write", "-p", kIdA + ":4:1:0:1"}).exitCode, 0);
    ASSERT_EQ(runTool({"write", "--policy", kIdB + ":0:0:0:0"}).exitCode, 0);
    EXPECT_EQ(readFile(kStore), kHead + storeLine(kIdA, 4, 1, 0, 1) + storeLine(kIdB, 0, 0, 0, 0) + kTail);
    // Rewriting kIdA replaces its line where it stands, ahead of kIdB, instead of moving it to the
    // end.
    ASSERT_EQ(runTool({"write", "-p", kIdA + ":2:0:1:0"}).exitCode, 0);
    EXPECT_EQ(readFile(kStore), kHead + storeLine(kIdA, 2, 0, 1, 0) + storeLine(kIdB, 0, 0, 0, 0) + kTail);
}

TEST_F(ToolE2E, WriteOfSeveralPoliciesWritesAndPersistsEach) {
    makeStoreDir();
    auto r = runTool({"write", "-p", kIdA + ":4:1:0:1;" + kIdB + ":2:0:1:0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A regular file opened afresh for each record keeps the last one.
    EXPECT_EQ(readFile(kKernel), recordBytes(kIdB, 2, 0, 1, 0));
    EXPECT_EQ(readFile(kStore), kHead + storeLine(kIdA, 4, 1, 0, 1) + storeLine(kIdB, 2, 0, 1, 0) + kTail);
}

TEST_F(ToolE2E, WriteWithoutPersistenceLeavesTheStoreAlone) {
    makeStoreDir();
    // The short and long flags are checked alike: the kernel still gets the record, and the store
    // file is never created.
    for (const char *flag : {"-n", "--no-xml"}) {
        auto r = runTool({"write", flag, "-p", kIdA + ":4:1:0:1"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "Policy: ID=" + kIdA +
                             ", Global=4, Exec=1, Net=0, File=1\n"
                             "Successfully wrote policy to kernel\n"
                             "XML persistence disabled (--no-xml)\n");
        EXPECT_EQ(readFile(kKernel), recordBytes(kIdA, 4, 1, 0, 1));
        EXPECT_FALSE(vrex::testing::fileExists(kStore));
    }
}

TEST_F(ToolE2E, AStoreThatCannotBeInitialisedFailsTheWriteAndTheKernelGetsNoRecordInForce) {
    // Nothing was stored for kIdA, so the record put back is kIdA with every switch 0. Exit status
    // 255 marks the failure, and the store directory is not created on the way.
    auto r = runTool({"write", "-p", kIdA + ":4:1:0:1"});  // no store directory
    EXPECT_EQ(r.exitCode, 255);
    // The record put back last: nothing stored, every switch 0.
    EXPECT_EQ(readFile(kKernel), recordBytes(kIdA, 0, 0, 0, 0));
    EXPECT_EQ(r.err, "Directory does not exist: /etc/vrex/container\n"
                     "Failed to initialize XML library\n"
                     "Failed to persist policy " +
                         kIdA +
                         " to XML: Directory does not exist: /etc/vrex/container; its previous record is back in "
                         "the kernel\n");
    EXPECT_FALSE(std::filesystem::exists(kStoreDir));
}

TEST_F(ToolE2E, BadSpecsReachNeitherKernelNorStore) {
    const std::string fmt = "Invalid policy format. Expected: id:global:exec:net:file\n";
    const std::string len = "Container ID must be 64 characters\n"
                            "A container's full id: docker inspect -f '{{.Id}}' NAME, or podman inspect -f "
                            "'{{.Id}}' NAME\n";
    std::string longSpec;
    // Adds 73-byte policies until fewer than 76 bytes remain: 1,795 of them make 131,035 bytes,
    // and 36 'f' fill up to 131,071. The last id is then 36 characters, so the longest spec is
    // read to its end and refused for that id's length.
    while (longSpec.size() + 75 < 131071)
        longSpec += kIdA + ":4:1:0:1;";
    longSpec.append(131071 - longSpec.size(), 'f');
    ASSERT_EQ(longSpec.size(), 131071u);
    const std::string nonHex = std::string(63, 'a') + "z";
    struct Case {
        std::string spec, message;
    } cases[] = {
        {std::string(63, 'a') + ":4:1:0:1", len},
        {std::string(65, 'a') + ":4:1:0:1", len},
        {nonHex + ":4:1:0:1", "Container ID must be hexadecimal: " + nonHex + "\n"},
        {kIdA + ":256:1:0:1", "Invalid switch value: 256 (global takes 0, 2 or 4)\n"},
        {kIdA + ":1:1:1:1", "Invalid switch value: 1 (global takes 0, 2 or 4)\n"},
        {kIdA + ":4:-1:0:1", "Invalid switch value: -1 (exec takes 0 to 3)\n"},
        {kIdA + ":4:1:abc:1", "Invalid switch value: abc (net takes 0 to 3)\n"},
        {kIdA + ":4:1:0:4x", "Invalid switch value: 4x (file takes 0 to 3)\n"},
        {kIdA + ":4:1:0:7", "Invalid switch value: 7 (file takes 0 to 3)\n"},
        {kIdA + "::1:0:1", "Invalid switch value:  (global takes 0, 2 or 4)\n"},
        {kIdA + ":4:1:0", fmt},
        {kIdA + ":4:1:0:1;", fmt},
        {kIdA + ":4:1:0:1;" + kIdB + ":2:1", fmt},
        {"::::", len},
        {"", fmt},
        {longSpec, len},
    };
    // Each bad spec exits 1 with its reason followed by "Failed to parse policy", prints nothing
    // on stdout and leaves both files as seeded.
    for (const auto &c : cases) {
        seed();
        auto r = runTool({"write", "-p", c.spec});
        EXPECT_EQ(r.exitCode, 1) << c.spec.substr(0, 100);
        EXPECT_EQ(r.err, c.message + "Failed to parse policy\n") << c.spec.substr(0, 100);
        EXPECT_EQ(r.out, "");
        expectUntouched();
    }
    // An unknown option, -p without its value and a second spec given as a separate word all draw
    // the same "Unknown option" line.
    const std::vector<std::vector<std::string>> badOptions = {
        {"write", "-x", "-p", kIdA + ":4:1:0:1"},
        {"write", "--frob", "-p", kIdA + ":4:1:0:1"},
        {"write", "-p"},
        {"write", "-p", kIdA + ":4:1:0:1", kIdB + ":0:0:0:0"},
    };
    for (const auto &args : badOptions) {
        seed();
        auto r = runTool(args);
        EXPECT_EQ(r.exitCode, 1) << args[1];
        EXPECT_EQ(r.err, "Unknown option\n" + tryHelp(tool()));
        EXPECT_EQ(r.out, "");
        expectUntouched();
    }
}

TEST_F(ToolE2E, ASecondPolicyOptionIsRefusedNotTakenInsteadOfTheFirst) {
    // A repeated policy option, short, long or with '=', is refused instead of the later one
    // replacing the earlier.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"write", "-p", kIdA + ":4:1:0:1", "-p", kIdB + ":0:0:0:0"},
             {"write", "--policy", kIdA + ":4:1:0:1", "-n", "-p", kIdA + ":0:0:0:0"},
             {"write", "-p", kIdA + ":4:1:0:1", "--policy=" + kIdB + ":0:0:0:0"},
         }) {
        seed();
        auto r = runTool(args);
        EXPECT_EQ(r.exitCode, 1) << args[3];
        EXPECT_EQ(r.err, "option -p given more than once\n" + tryHelp(tool()));
        EXPECT_EQ(r.out, "");
        expectUntouched();
    }
}

TEST_F(ToolE2E, MissingKernelFileFailsEveryKernelCommandWith255) {
    seed();
    // Without the kernel file, read, clear and write each fail with status 255: first the open
    // error, then a hint that the module may not be loaded.
    ASSERT_EQ(::unlink(kKernel.c_str()), 0);
    const std::string notLoaded =
        "container-policy-tool: " + kKernel + " does not exist: is the vrex kernel module loaded?\n";
    for (const char *cmd : {"read", "clear"}) {
        auto r = runTool({cmd});
        EXPECT_EQ(r.exitCode, 255) << cmd;
        EXPECT_EQ(r.err, "open: No such file or directory\n" + notLoaded) << cmd;
    }
    auto w = runTool({"write", "-p", kIdA + ":4:1:0:1"});
    EXPECT_EQ(w.exitCode, 255);
    EXPECT_EQ(w.err, "open: No such file or directory\n" + notLoaded);
    auto s = runTool({"sync"});
    EXPECT_EQ(s.exitCode, 255);
    // sync may print more before these lines, so only their presence is checked.
    EXPECT_NE(s.err.find(notLoaded + "Failed to sync XML policies to kernel\n"), std::string::npos) << s.err;
    // Nothing the kernel did not take is persisted, nor is the store cleared.
    EXPECT_EQ(readFile(kStore), kHead + storeLine(kIdC, 2, 1, 1, 1) + kTail);
}

TEST_F(ToolE2E, ReadPrintsAtMost4095BytesOfTheKernelTable) {
    // Of 5,000 bytes in the kernel file, read shows the first 4,095, followed by a newline; an
    // empty file gives just the header and an empty line.
    writeFile(kKernel, std::string(5000, 'x'));
    auto r = runTool({"read"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Current policies:\n" + std::string(4095, 'x') + "\n");
    writeFile(kKernel, "");
    EXPECT_EQ(runTool({"read"}).out, "Current policies:\n\n");
}

TEST_F(ToolE2E, ClearEmptiesKernelAndStoreAndToleratesAMissingStore) {
    // With no store directory, clear still clears the kernel and exits 0; the missing directory is
    // only reported on stderr.
    auto bare = runTool({"clear"});  // no store directory at all
    EXPECT_EQ(bare.exitCode, 0);
    EXPECT_EQ(bare.out, "All policies cleared from kernel\n");
    EXPECT_EQ(bare.err, "Directory does not exist: /etc/vrex/container\n");

    makeStoreDir();
    ASSERT_EQ(runTool({"write", "-p", kIdA + ":4:1:0:1"}).exitCode, 0);
    auto r = runTool({"clear"});
    EXPECT_EQ(r.exitCode, 0);
    // The store is cleared first, the kernel's table after it.
    EXPECT_EQ(r.out, "Successfully cleared all policies in /etc/vrex/container/container.xml\n"
                     "All policies cleared from kernel\n");
    EXPECT_EQ(readFile(kStore), kHead + kTail);

    // A host without the scene document: nothing there to keep in step.
    ASSERT_EQ(runTool({"write", "-p", kIdA + ":4:1:0:1"}).exitCode, 0);
    // Removing the scene document must not fail clear.
    std::filesystem::remove(vrex::testing::kSceneDocumentPath);
    r = runTool({"clear"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(kStore), kHead + kTail);
}

TEST_F(ToolE2E, SyncSendsTheStoreOrSaysThereIsNothing) {
    // No store directory is a failure (255), while a directory without the file is success with
    // nothing sent, and the kernel file is left as it was.
    auto noDir = runTool({"sync"});
    EXPECT_EQ(noDir.exitCode, 255);
    EXPECT_EQ(noDir.err, "Directory does not exist: /etc/vrex/container\nFailed to initialize XML library\n");

    makeStoreDir();
    writeFile(kKernel, "untouched");
    auto noFile = runTool({"sync"});
    EXPECT_EQ(noFile.exitCode, 0);
    EXPECT_EQ(noFile.out, "XML file does not exist, nothing to sync\n");
    EXPECT_EQ(readFile(kKernel), "untouched");

    writeFile(kStore, kHead + storeLine(kIdA, 4, 1, 0, 1) + storeLine(kIdB, 0, 0, 0, 0) + kTail);
    writeFile(kKernel, "");
    auto r = runTool({"sync"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Both records land in store order, where write's per-record opening keeps only the last.
    EXPECT_EQ(readFile(kKernel), recordBytes(kIdA, 4, 1, 0, 1) + recordBytes(kIdB, 0, 0, 0, 0));
    EXPECT_NE(r.out.find("Successfully synced 2 policies to kernel\n"), std::string::npos);
    // 43 bytes is the length of this line with its newline, so it must be the last thing on
    // stdout.
    EXPECT_EQ(r.out.substr(r.out.size() - 43), "Successfully synced XML policies to kernel\n");
}

TEST_F(ToolE2E, ListPrintsOnlyTheTableOrTheJson) {
    // With no store at all, list --json prints an empty array and nothing on stderr.
    auto empty = runTool({"list", "--json"});  // no store at all
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.out, "[]\n");
    EXPECT_EQ(empty.err, "");

    makeStoreDir();
    ASSERT_EQ(runTool({"write", "-p", kIdA + ":4:1:0:1;" + kIdB + ":2:0:1:0"}).exitCode, 0);
    auto json = runTool({"list", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    auto doc = nlohmann::json::parse(json.out);  // throws if anything else is on stdout
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0], nlohmann::json({{"id", kIdA}, {"global", 4}, {"exec", 1}, {"net", 0}, {"file", 1}}));
    EXPECT_EQ(doc[1]["id"], kIdB);

    auto table = runTool({"list"});
    EXPECT_EQ(table.exitCode, 0);
    // list prints none of the success messages, so its output can go to another program as it is.
    EXPECT_EQ(table.out.find("Successfully"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(kIdA + "  SOFTMODE      ENABLED       DISABLED      ENABLED\n"), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find(kIdB + "  ON            DISABLED      ENABLED       DISABLED\n"), std::string::npos);
}

// A store that does not hold one policy per line: a valid store written on
// one line, then a line holding two policies. The tool reads one record (C)
// of it and must never save that over the rest.
const std::string kOneLineStore =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><container_policies><policy id=\"" + kIdA +
    "\" global=\"2\" exec=\"1\" net=\"1\" file=\"1\"/></container_policies>\n<policy id=\"" + kIdC +
    "\" global=\"4\" exec=\"1\" net=\"0\" file=\"1\"/><policy id=\"" + kIdB +
    "\" global=\"0\" exec=\"0\" net=\"0\" file=\"0\"/>\n";

// A change the store refuses would be undone by the next boot's sync: the
// kernel gets back what the store holds for the container, and the write fails.
TEST_F(ToolE2E, WriteOfAPolicyTheStoreRefusesPutsTheStoredRecordBackAndFails) {
    makeStoreDir();
    writeFile(kStore, kOneLineStore);
    // The store holds kIdC as 4:1:0:1. The write of 0:0:0:0 reaches the kernel, but saving is
    // refused, so the kernel gets 4:1:0:1 back, the store's bytes stay unchanged and the exit is
    // 255.
    auto r = runTool({"write", "-p", kIdC + ":0:0:0:0"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(readFile(kKernel), recordBytes(kIdC, 4, 1, 0, 1));
    EXPECT_EQ(readFile(kStore), kOneLineStore);
    const std::string reason =
        "Not saving " + kStore + ": 2 policy elements in it could not be read; the file must hold one policy per line";
    EXPECT_EQ(r.err, reason + "\nFailed to persist policy " + kIdC + " to XML: " + reason +
                         "; its previous record is back in the kernel\n");
}

TEST_F(ToolE2E, SyncPushesWhatItCouldReadAndFailsForTheBootUnit) {
    makeStoreDir();
    writeFile(kStore, kOneLineStore);
    // sync sends the one record it could read (kIdC) but still exits 255, so a unit running it at
    // boot is marked failed.
    auto r = runTool({"sync"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(readFile(kKernel), recordBytes(kIdC, 4, 1, 0, 1));
    EXPECT_EQ(r.err, "2 policy elements in " + kStore +
                         " could not be read and will not be synced; the file must hold one policy per line\n"
                         "Failed to sync XML policies to kernel\n");
    EXPECT_EQ(readFile(kStore), kOneLineStore);

    // list shows what it could read and only warns on stderr, exiting 0.
    auto list = runTool({"list", "--json"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(list.out).size(), 1u);
    EXPECT_EQ(list.err, "Warning: 2 policy elements in " + kStore +
                            " could not be read; the file must hold one policy per line\n");

    // Clearing empties it on purpose.
    auto clear = runTool({"clear"});
    EXPECT_EQ(clear.exitCode, 0);
    EXPECT_EQ(readFile(kStore), kHead + kTail);
}

TEST_F(ToolE2E, SyncNamesWhatStandsAtTheStorePathInsteadOfAFile) {
    makeStoreDir();
    writeFile(kKernel, "kernel table");
    // A FIFO is checked as well because opening one for reading waits for a writer; the tool must
    // refuse it by type, not hang, and leave the kernel file alone.
    ASSERT_EQ(::mkdir(kStore.c_str(), 0700), 0);
    auto dir = runTool({"sync"});
    EXPECT_EQ(dir.exitCode, 255);
    EXPECT_EQ(dir.err, "XML file " + kStore +
                           " is a directory, not a regular file\n"
                           "Failed to sync XML policies to kernel\n");
    EXPECT_EQ(dir.out, "");
    ASSERT_EQ(::rmdir(kStore.c_str()), 0);
    ASSERT_EQ(::mkfifo(kStore.c_str(), 0600), 0);
    auto fifo = runTool({"sync"});
    EXPECT_EQ(fifo.exitCode, 255);
    EXPECT_EQ(fifo.err, "XML file " + kStore +
                            " is a FIFO, not a regular file\n"
                            "Failed to sync XML policies to kernel\n");
    EXPECT_EQ(readFile(kKernel), "kernel table");
}

TEST_F(ToolE2E, OutputThatCannotBeWrittenFailsListAndRead) {
    makeStoreDir();
    ASSERT_EQ(runTool({"write", "-p", kIdA + ":4:1:0:1"}).exitCode, 0);
    using vrex::testing::ChildOutput;
    struct Case {
        std::vector<std::string> args;
        ChildOutput output;
        std::string err;
    } cases[] = {
        {{"list"}, ChildOutput::DevFull, "Failed to write to standard output: No space left on device\n"},
        {{"list", "--json"}, ChildOutput::DevFull, "Failed to write to standard output: No space left on device\n"},
        {{"read"}, ChildOutput::DevFull, "Failed to write to standard output: No space left on device\n"},
        {{"list"}, ChildOutput::Closed, "Failed to write to standard output: Bad file descriptor\n"},
        {{"list", "--json"}, ChildOutput::Closed, "Failed to write to standard output: Bad file descriptor\n"},
        {{"read"}, ChildOutput::Closed, "Failed to write to standard output: Bad file descriptor\n"},
    };
    for (const Case &c : cases) {
        // runProcessWithOutput takes the full argument vector, so the tool's path is put first.
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // /dev/full makes each write fail with ENOSPC, and a closed descriptor with EBADF; list
        // and read must report either and exit 255.
        auto r = vrex::testing::runProcessWithOutput(argv, c.output);
        EXPECT_EQ(r.exitCode, 255) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
}

TEST_F(ToolE2E, AClosedStandardOutputNeverLandsInAFileTheToolOpens) {
    makeStoreDir();
    // With descriptor 1 closed, the next file opened would get it as the lowest free descriptor,
    // and any printed message would be written into that file; exact kernel and store contents
    // show none was.
    auto r = vrex::testing::runProcessWithOutput({tool(), "write", "-p", kIdA + ":4:1:0:1"},
                                                 vrex::testing::ChildOutput::Closed);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(kKernel), recordBytes(kIdA, 4, 1, 0, 1));
    EXPECT_EQ(readFile(kStore), kHead + storeLine(kIdA, 4, 1, 0, 1) + kTail);
    // Nor in the lock files, opened while the messages are printed.
    EXPECT_EQ(readFile(kStore + ".lock"), "");
    EXPECT_EQ(readFile("/run/vrex/container-policy.lock"), "");
}

TEST_F(ToolE2E, InAPipeSuccessLinesKeepTheirPlaceBeforeTheFailuresThatFollow) {
    // No store directory: the kernel write succeeds, persisting fails.
    auto r = vrex::testing::runProcessWithOutput({tool(), "write", "-p", kIdA + ":4:1:0:1;" + kIdB + ":2:0:1:0"},
                                                 vrex::testing::ChildOutput::Merged);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "Policy: ID=" + kIdA +
                         ", Global=4, Exec=1, Net=0, File=1\n"
                         "Successfully wrote policy to kernel\n"
                         "Policy: ID=" +
                         kIdB +
                         ", Global=2, Exec=0, Net=1, File=0\n"
                         "Successfully wrote policy to kernel\n"
                         "Directory does not exist: /etc/vrex/container\n"
                         "Failed to initialize XML library\n"
                         "Failed to persist policy " +
                         kIdA +
                         " to XML: Directory does not exist: /etc/vrex/container; its previous record is back "
                         "in the kernel\nFailed to persist policy " +
                         kIdB +
                         " to XML: Directory does not exist: /etc/vrex/container; its previous record is back in "
                         "the kernel\n");
    auto clear = vrex::testing::runProcessWithOutput({tool(), "clear"}, vrex::testing::ChildOutput::Merged);
    // clear's stderr line about the directory comes before its stdout success line, in the order
    // they happen.
    EXPECT_EQ(clear.out, "Directory does not exist: /etc/vrex/container\nAll policies cleared from kernel\n");
}

}  // namespace

// The installed tool at the system's paths: write and remove keep the scene
// document in step with the store, and status reads the document, the store,
// the policy text and the pending mark where the system keeps them.
TEST_F(ToolE2E, StatusComparesTheSystemsFilesAfterWriteAndRemove) {
    makeStoreDir();
    ASSERT_EQ(runTool({"write", "-p", kIdA + ":4:1:0:1;" + kIdB + ":2:0:1:0"}).exitCode, 0);
    // Writing A and B and then removing B must leave A alone in the scene document and the store
    // alike.
    ASSERT_EQ(runTool({"remove", kIdB}).exitCode, 0);
    std::filesystem::create_directories("/etc/zorva-scene/policy");
    // An empty pending mark is enough for status to report a pending deployment.
    writeFile("/etc/zorva-scene/policy/zorva_container.policy.pending", "");
    auto r = runTool({"status", "--json"});
    // Exit 1 with one disagreement: the pending mark counts, the missing policy text does not.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json["containers"].size(), 1u) << r.out;
    EXPECT_EQ(json["containers"][0]["id"], kIdA);
    EXPECT_EQ(json["containers"][0]["document"], json["containers"][0]["store"]);
    EXPECT_EQ(json["pending_deployment"], true);
    EXPECT_EQ(json["policy_text"], "missing");
    // The pending deployment; a missing policy text is none while the
    // document holds no rule to deploy.
    EXPECT_EQ(json["disagreements"].size(), 1u) << r.out;
    // Removes the policy directory with its pending mark, so later tests see no deployment
    // waiting.
    std::filesystem::remove_all("/etc/zorva-scene/policy");
}

// The installed tool judges the kernel where the framework's module keeps its
// files: a missing module, and a table missing or empty while a container is
// protected, are disagreements with their mends; the sandbox's tmpfs at
// /sys/kernel/security counts as the mounted security file system.
TEST_F(ToolE2E, StatusSaysWhetherTheKernelEnforcesAnything) {
    const std::string moduleStatus = "/sys/kernel/security/vrex/status";
    makeStoreDir();
    ASSERT_EQ(runTool({"write", "-p", kIdA + ":4:1:0:1"}).exitCode, 0);
    const std::string table = readFile(kKernel);
    struct Case {
        const char *name;
        std::function<void()> make;
        int exit;
        bool module;
        const char *state;
        std::string line;
    };
    const Case cases[] = {
        {"present", [] {}, 0, true, "present", ""},
        {"module missing", [&] { std::filesystem::remove(moduleStatus); }, 1, false, "present",
         "the framework's kernel module is not loaded"},
        {"table empty", [&] { writeFile(kKernel, ""); }, 1, true, "empty",
         "while the store or the scene document protects 1 container"},
        {"table missing", [&] { std::filesystem::remove(kKernel); }, 1, true, "missing", "cannot be read (open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first puts back the module's status file and the table written above, then
        // breaks one thing; the exit status equals the number of disagreements, 0 or 1.
        writeFile(moduleStatus, "0\n");
        writeFile(kKernel, table);
        c.make();
        auto r = runTool({"status", "--json"});
        EXPECT_EQ(r.exitCode, c.exit) << r.out << r.err;
        auto json = nlohmann::json::parse(r.out);
        EXPECT_EQ(json["kernel_module"]["present"], c.module);
        EXPECT_EQ(json["kernel_table_state"], c.state);
        EXPECT_EQ(json["disagreements"].size(), static_cast<std::size_t>(c.exit)) << r.out;
        if (!c.line.empty()) {
            EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        }
    }
    // Leaves the module's status file in place for the tests after this one.
    writeFile(moduleStatus, "0\n");
}

// With the sandbox's file system taken off /sys/kernel/security, status says
// the security file system is not mounted, and how to mount it. Where what
// lies beneath is itself a mount (a host with its own securityfs), that
// state cannot be made here. The sandbox's tmpfs and tree are put back.
TEST_F(ToolE2E, StatusNamesAnUnmountedSecurityFileSystem) {
    const std::string sec = "/sys/kernel/security";
    // MNT_DETACH takes the file system off even while something in it is still open.
    ASSERT_EQ(::umount2(sec.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    struct stat at {};
    struct stat up {};
    // The path is no longer a mount point only when it lies on the same device as /sys/kernel;
    // otherwise another mount lies beneath and the case cannot be made.
    const bool unmounted = ::stat(sec.c_str(), &at) == 0 && ::stat("/sys/kernel", &up) == 0 && at.st_dev == up.st_dev;
    // Runs status before anything is put back, so it sees the unmounted state.
    auto r = runTool({"status"});
    // The tmpfs, its tree and an empty kernel file are restored before any skip, so later tests
    // find the sandbox whole.
    ASSERT_EQ(::mount("vrex-securityfs", sec.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    std::filesystem::create_directories(sec + "/vrex/policy_docker");
    writeFile(sec + "/vrex/status", "0\n");
    writeFile(kKernel, "");
    ::chmod(kKernel.c_str(), 0600);
    if (!unmounted)
        GTEST_SKIP() << sec << " is a mount point beneath the sandbox's too";
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Kernel module: not seen"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("is not mounted at " + sec + ": nothing is enforced; mount -t securityfs securityfs " + sec),
              std::string::npos)
        << r.out;
}

// Run by a user other than root, each command that reads or changes the
// kernel's table, the store or the document says so in one line before any
// lock or file, with its exit status (status's "cannot tell", 2, for its
// timer); help and version answer anyone.
TEST_F(ToolE2E, ACommandThatNeedsRootSaysSoToAnyOtherUser) {
    // Runs commands as uid and gid 65534 with no supplementary groups; the probe below checks that
    // setpriv really does so here.
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = nobody;
    probe.push_back("id");
    probe.push_back("-u");
    if (vrex::testing::runProcess(probe).out != "65534\n")
        GTEST_SKIP() << "setpriv cannot run a command as uid 65534 here";
    // The build tree need not be open to that user: a copy it can run.
    const std::string dir = vrex::testing::envOrEmpty("VREX_SANDBOX_SCRATCH") + "/nobody-tool";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // The copy is made readable and executable by everyone, in a directory anyone can enter.
    const std::string copy = dir + "/container-policy-tool";
    std::filesystem::copy_file(tool(), copy, std::filesystem::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    seed();
    // /run/vrex is removed first, so its reappearance would show that a lock was taken.
    std::filesystem::remove_all("/run/vrex");
    const std::string spec = kIdA + ":4:1:0:1";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
    };
    const auto refused = [](const char *command) {
        return std::string("container-policy-tool: ") + command + " must be run as root\n";
    };
    // Commands that need root exit 255, status exits 2, and each prints one line on stderr. Help
    // and version still answer; usage names the copy, since that is the path run.
    const Case cases[] = {
        {{"write", "-p", spec}, 255, "", refused("write")},
        {{"--wait", "0", "write", "-n", "-p", spec}, 255, "", refused("write")},
        {{"read"}, 255, "", refused("read")},
        {{"clear"}, 255, "", refused("clear")},
        {{"sync"}, 255, "", refused("sync")},
        {{"remove", kIdC}, 255, "", refused("remove")},
        {{"status"}, 2, "", refused("status")},
        {{"status", "--json", kIdC}, 2, "", refused("status")},
        {{"--help"}, 0, usage(copy), ""},
        {{"help"}, 0, usage(copy), ""},
        {{"--version"}, 0, "container-policy-tool " VREX_TOOL_VERSION "\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> argv = nobody;
        argv.push_back(copy);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = vrex::testing::runProcess(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        expectUntouched();
        // No lock was taken, nor its directory made.
        EXPECT_FALSE(vrex::testing::fileExists("/run/vrex"));
    }
}
