// The store operations on a temporary directory: what each one changes in
// the file, what it prints on which channel, and that a failed write never
// damages the store.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "full_disk.h"
#include "record_fixtures.h"
#include "vault_store_core/store_core.h"
#include "vault_store_core/store_error.h"
#include "test_util.h"

using namespace vrex::testing;

namespace {

// The text of a store with no policies, the head and tail with nothing between them. clear_all
// writes exactly this, and removing the last record leaves exactly this.
const std::string kEmptyStore = kStoreHead + kStoreTail;

class StoreOps : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir must stay above path and kernel: both
    // call dir.file() while they are being initialised.
    TempDir dir;
    std::string path = dir.file("container.xml");
    // The file that sync_to_kernel is pointed at in these tests. Most tests create it empty first,
    // and a test that leaves it missing can tell that no sync opened or created it.
    std::string kernel = dir.file("dockerstatus");
    // The pointer is valid only while path is unchanged; no test reassigns path.
    const char *p() const { return path.c_str(); }

    // Writes the store bytes directly rather than through vault::save, so a test starts from known
    // content and nothing is printed to the captured channels.
    void seed(const std::vector<_ContainerPolicy> &recs) { writeFile(path, storeText(recs)); }

    // Returns 0 when stat fails. A rewrite that puts a new file at the path gives it a different
    // inode, so equal values before and after a call show the file was never replaced.
    ino_t inode() const {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Names in the directory other than the store, its lock file and the
    // kernel stand-in: leftovers of a failed write would show here.
    std::vector<std::string> strayFiles() const {
        std::vector<std::string> names;
        // The test that checks which temporary files are removed compares this result with a list
        // in sorted order. It therefore relies on the order in which directoryEntries returns the
        // names.
        for (const auto &n : directoryEntries(dir.path()))
            if (n != "container.xml" && n != "container.xml.lock" && n != "dockerstatus")
                names.push_back(n);
        return names;
    }
};

// Builds n records with distinct ids makeId(0) to makeId(n-1) and identical switches 2,1,1,1.
// Every record line then has the same length, which the byte counts in the write-limit tests
// depend on.
std::vector<_ContainerPolicy> manyPolicies(unsigned n) {
    std::vector<_ContainerPolicy> recs;
    for (unsigned i = 0; i < n; ++i)
        recs.push_back(makePolicy(makeId(i), 2, 1, 1, 1));
    return recs;
}

}  // namespace

// The file does not exist yet, so no "loaded" line is printed. The save message comes before the
// add message.
TEST_F(StoreOps, AddToMissingFileCreatesItWithTheOneRecord) {
    _ContainerPolicy rec = makePolicy(makeId(0xfeed), 2, 1, 0, 1);
    CaptureOutput cap;
    ASSERT_EQ(vault::add_policy(p(), &rec), 0);
    EXPECT_EQ(cap.out(), "Successfully saved 1 policies to " + path +
                             "\nSuccessfully added/updated policy for container " + makeId(0xfeed) + "\n");
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(readFile(path), storeText({rec}));
}

TEST_F(StoreOps, AddReplacesTheSameIdentifierInPlace) {
    auto recs = manyPolicies(3);
    seed(recs);
    _ContainerPolicy update = makePolicy(makeId(1), 4, 0, 0, 0);
    {
        CaptureOutput cap;
        ASSERT_EQ(vault::add_policy(p(), &update), 0);
        // The order of the messages is load, then save, then add. The record count stays at 3,
        // because the same identifier is replaced rather than appended.
        EXPECT_EQ(cap.out(), "Successfully loaded 3 policies from " + path + "\nSuccessfully saved 3 policies to " +
                                 path + "\nSuccessfully added/updated policy for container " + makeId(1) + "\n");
    }
    // The update keeps its index: the expected file is the old list with only slot 1 changed.
    recs[1] = update;
    EXPECT_EQ(readFile(path), storeText(recs));
    // A new identifier goes to the end; case is not folded.
    _ContainerPolicy upper = makePolicy(makeId(0xabc, '0'), 2, 0, 0, 0);
    // After every character is upper-cased, the identifier no longer equals the stored lower-case
    // one. The add therefore appends a second record instead of replacing the first.
    for (char &c : upper.container_id)
        c = static_cast<char>(toupper(c));
    seed({makePolicy(makeId(0xabc), 0, 0, 0, 0)});
    CaptureOutput cap;
    ASSERT_EQ(vault::add_policy(p(), &upper), 0);
    EXPECT_EQ(readFile(path), storeText({makePolicy(makeId(0xabc), 0, 0, 0, 0), upper}));
}

TEST_F(StoreOps, AddRejectsBadRecordsAndMissingDirectory) {
    // "12345" is rejected as an identifier. The same message appears for it and for a null record,
    // once per call.
    _ContainerPolicy bad = makePolicy("12345", 2, 1, 1, 1);
    {
        CaptureOutput cap;
        EXPECT_EQ(vault::add_policy(p(), &bad), -1);
        EXPECT_EQ(vault::add_policy(p(), nullptr), -1);
        EXPECT_EQ(cap.err(), "Invalid policy or container ID\nInvalid policy or container ID\n");
    }
    std::string missing = dir.file("nodir") + "/container.xml";
    _ContainerPolicy good = makePolicy(makeId(1), 2, 1, 1, 1);
    CaptureOutput cap;
    // The directory check fails before anything is written. It prints the missing directory and
    // then the step that failed, and it creates neither the directory nor the file.
    EXPECT_EQ(vault::add_policy(missing.c_str(), &good), -1);
    EXPECT_EQ(cap.err(), "Directory does not exist: " + dir.file("nodir") + "\nFailed to check directory exists\n");
    EXPECT_FALSE(fileExists(dir.file("nodir")));
    EXPECT_FALSE(fileExists(path));
}

TEST_F(StoreOps, FailedLoadStopsAddAndRemoveWithoutWriting) {
    // A FIFO sits at the store path. Loading reports it as not a regular file, so both add and
    // remove fail before any write, and lstat afterwards still finds the FIFO.
    ASSERT_EQ(mkfifo(p(), 0600), 0);
    _ContainerPolicy rec = makePolicy(makeId(1), 2, 1, 1, 1);
    CaptureOutput cap;
    EXPECT_EQ(vault::add_policy(p(), &rec), -1);
    EXPECT_EQ(vault::remove_policy(p(), makeId(1).c_str()), -1);  // not a success: nothing was removed
    EXPECT_EQ(cap.err(), "Failed to read XML file: " + path + ": not a regular file\nFailed to read XML file: " + path +
                             ": not a regular file\n");
    struct stat st;
    ASSERT_EQ(lstat(p(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StoreOps, RemoveClosesTheGapKeepingOrder) {
    auto recs = manyPolicies(4);
    seed(recs);
    {
        CaptureOutput cap;
        ASSERT_EQ(vault::remove_policy(p(), makeId(1).c_str()), 0);
        EXPECT_EQ(cap.out(), "Successfully loaded 4 policies from " + path + "\nSuccessfully saved 3 policies to " +
                                 path + "\nSuccessfully removed policy for container " + makeId(1) + "\n");
    }
    // The remaining records keep their relative order: index 1 is dropped and 2 and 3 move up.
    EXPECT_EQ(readFile(path), storeText({recs[0], recs[2], recs[3]}));
}

TEST_F(StoreOps, RemoveOfUnknownIdentifierDoesNotRewrite) {
    seed(manyPolicies(2));
    ino_t before = inode();
    CaptureOutput cap;
    // An identifier that is not present is not an error. Only the load line is printed and no save
    // follows.
    EXPECT_EQ(vault::remove_policy(p(), makeId(99).c_str()), 0);
    EXPECT_EQ(cap.out(), "Successfully loaded 2 policies from " + path + "\n");
    EXPECT_EQ(inode(), before);  // a save would have renamed a new file in
    // A store that does not exist is also not an error for remove, and the call does not create
    // the file.
    EXPECT_EQ(vault::remove_policy(dir.file("none.xml").c_str(), makeId(99).c_str()), 0);
    EXPECT_FALSE(fileExists(dir.file("none.xml")));
}

TEST_F(StoreOps, RemovingTheLastRecordLeavesTheEmptyStore) {
    seed(manyPolicies(1));
    CaptureOutput cap;
    ASSERT_EQ(vault::remove_policy(p(), makeId(0).c_str()), 0);
    // Removing the last record rewrites the file as the empty store rather than deleting it.
    EXPECT_EQ(readFile(path), kEmptyStore);
    // Both a malformed identifier and a null identifier print "Invalid container ID" and return
    // -1.
    EXPECT_EQ(vault::remove_policy(p(), "xyz"), -1);
    EXPECT_EQ(vault::remove_policy(p(), nullptr), -1);
    EXPECT_EQ(cap.err(), "Invalid container ID\nInvalid container ID\n");
}

TEST_F(StoreOps, FindCopiesTheWholeMatch) {
    auto recs = manyPolicies(3);
    recs[1] = makePolicy(makeId(1), 4, 0, 1, 0);
    seed(recs);
    _ContainerPolicy out;
    // Every byte of the output starts as 0xee. Any byte that find_policy left unwritten would make
    // the byte comparison below fail.
    std::memset(&out, 0xee, sizeof out);
    CaptureOutput cap;
    ASSERT_EQ(vault::find_policy(p(), makeId(1).c_str(), &out), 0);
    EXPECT_EQ(bytesOf(&out, 1), bytesOf({recs[1]}));
    EXPECT_EQ(cap.err(), "");
}

TEST_F(StoreOps, FindMissesSilentlyAndIsCaseExact) {
    _ContainerPolicy out;
    {
        CaptureOutput cap;
        // A missing store is an ordinary miss: -1 with nothing printed on either channel.
        EXPECT_EQ(vault::find_policy(p(), makeId(1).c_str(), &out), -1);  // missing store
        EXPECT_EQ(cap.out() + cap.err(), "");
    }
    std::string upper(64, 'A');
    seed({makePolicy(upper, 2, 0, 0, 0)});
    CaptureOutput cap;
    // Matching is exact in case. A 64-character lower-case identifier misses the stored upper-case
    // one, silently.
    EXPECT_EQ(vault::find_policy(p(), std::string(64, 'a').c_str(), &out), -1);
    EXPECT_EQ(vault::find_policy(p(), upper.c_str(), &out), 0);
    EXPECT_EQ(vault::find_policy(p(), "short", &out), -1);
    EXPECT_EQ(vault::find_policy(p(), upper.c_str(), nullptr), -1);
    // Only the malformed "short" identifier and the null output pointer print "Invalid
    // parameters". A plain miss prints nothing.
    EXPECT_EQ(cap.err(), "Invalid parameters\nInvalid parameters\n");
}

TEST_F(StoreOps, ClearWritesTheEmptyStoreAlsoWhenMissing) {
    {
        CaptureOutput cap;
        // clear_all succeeds on a path with no file and creates the empty store.
        ASSERT_EQ(vault::clear_all(p()), 0);
        EXPECT_EQ(cap.out(), "Successfully cleared all policies in " + path + "\n");
    }
    EXPECT_EQ(readFile(path), kEmptyStore);
    struct stat st;
    ASSERT_EQ(stat(p(), &st), 0);
    // Masking with 07777 drops the file-type bits from st_mode. What remains shows the new file
    // was created with mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    seed(manyPolicies(5));
    CaptureOutput cap;
    ASSERT_EQ(vault::clear_all(p()), 0);
    EXPECT_EQ(readFile(path), kEmptyStore);
    // Clearing a full store leaves no other names in the directory, so the write used no temporary
    // file that stayed behind.
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(StoreOps, SaveAndClearRefuseLinksAndNonRegularFiles) {
    std::string target = dir.file("target");
    writeFile(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), p()), 0);
    auto recs = manyPolicies(1);
    {
        CaptureOutput cap;
        // The last path component is a symbolic link. save and clear_all both fail in open with
        // ELOOP, the error open gives for a final link it will not follow.
        EXPECT_EQ(vault::save(p(), recs.data(), 1), -1);
        EXPECT_EQ(vault::clear_all(p()), -1);
        EXPECT_EQ(cap.err(), "open: Too many levels of symbolic links\nopen: Too many levels of symbolic links\n");
        EXPECT_EQ(cap.out(), "");
    }
    // The link target still holds its text, so neither call wrote through the link.
    EXPECT_EQ(readFile(target), "keep me");
    ASSERT_EQ(unlink(p()), 0);
    ASSERT_EQ(mkdir(p(), 0700), 0);
    CaptureOutput cap;
    EXPECT_EQ(vault::save(p(), recs.data(), 1), -1);
    EXPECT_EQ(vault::clear_all(p()), -1);
    // With a directory at the path, both calls print "Path is not a regular file", and nothing
    // besides the earlier target file is left in the directory.
    EXPECT_EQ(cap.err(), "Path is not a regular file: " + path + "\nPath is not a regular file: " + path + "\n");
    std::vector<std::string> stray = strayFiles();
    EXPECT_EQ(stray, std::vector<std::string>{"target"});
}

TEST_F(StoreOps, SaveRejectsBadArgumentsAndPaths) {
    auto recs = manyPolicies(1);
    CaptureOutput cap;
    EXPECT_EQ(vault::save(p(), recs.data(), -1), -1);
    EXPECT_EQ(vault::save(p(), nullptr, 1), -1);
    std::string longPath = dir.path() + "/" + std::string(260, 'x');
    // A 260-character file name is refused as "Path too long" before any directory check.
    EXPECT_EQ(vault::save(longPath.c_str(), recs.data(), 1), -1);
    writeFile(dir.file("plain"), "");
    std::string underFile = dir.file("plain") + "/container.xml";
    // The parent "directory" is a regular file. save reports this and creates nothing, and the
    // store path stays absent.
    EXPECT_EQ(vault::save(underFile.c_str(), recs.data(), 1), -1);
    EXPECT_EQ(cap.err(), "Invalid parameters\nInvalid parameters\nPath too long\nPath exists but is not a directory: " +
                             dir.file("plain") + "\n");
    EXPECT_FALSE(fileExists(path));
}

TEST_F(StoreOps, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
    auto old = manyPolicies(3);
    seed(old);
    std::string before = readFile(path);
    // Three records take 439 bytes and four take 558, so each record line is 119 bytes and head
    // plus tail is 82. Two hundred records need 82 + 200 × 119 = 23882 bytes, far above the
    // 4096-byte limit.
    auto big = manyPolicies(200);  // about 22 KB: cannot be written under 4 KB
    // The limit makes the write fail with EFBIG, printed as "File too large". The store keeps its
    // old bytes, so the new content never replaced it.
    ProcessResult r = runWithFileSizeLimit(4096, [&] { return vault::save(p(), big.data(), 200); });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "write: File too large\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(path), before);
    // The temporary file that the failed write used has been removed.
    EXPECT_TRUE(strayFiles().empty());

    // Three records take 439 bytes, four take 558: the add cannot finish.
    ProcessResult add = runWithFileSizeLimit(500, [&] {
        _ContainerPolicy rec = makePolicy(makeId(0x5000), 2, 2, 2, 2);
        return vault::add_policy(p(), &rec);
    });
    EXPECT_EQ(add.exitCode, 1);
    EXPECT_EQ(add.err, "write: File too large\n");
    EXPECT_EQ(add.out, "Successfully loaded 3 policies from " + path + "\n");
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(StoreOps, SaveRemovesTemporaryFilesOfKilledWritersAndNothingElse) {
    // The two files that get removed share one shape: a dot, the store name, ".tmp.", a number, a
    // dot and sixteen hex digits. Each entry in kept differs from that shape in one part, such as
    // eight hex digits, a missing ".tmp", another store name or no leading dot.
    writeFile(dir.file(".container.xml.tmp.4242.00000000deadbeef"), "half a store");
    writeFile(dir.file(".container.xml.tmp.1.0123456789abcdef"), "half a store");
    // Files of other tools and people beside the store, and an older
    // writer's name: none of them is ours to remove.
    const std::vector<std::string> kept = {".container.xml.4242.deadbeef",      ".container.xml.bak",
                                           ".container.xml.tmp.4242.deadbeef",  ".container.xmlx",
                                           ".other.xml.tmp.1.0123456789abcdef", "container.xml.bak"};
    for (const auto &name : kept)
        writeFile(dir.file(name), "not ours");
    CaptureOutput cap;
    ASSERT_EQ(vault::clear_all(p()), 0);
    // A null array with count 0 is a valid save of the empty store. After these two calls only the
    // files in kept remain, in sorted order.
    ASSERT_EQ(vault::save(p(), nullptr, 0), 0);
    EXPECT_EQ(strayFiles(), kept);
}

TEST_F(StoreOps, LoadToArrayEmptiesTheDescriptorFirst) {
    auto recs = manyPolicies(2);
    seed(recs);
    ContainerPolicyArray arr;
    // The descriptor is filled with 0x5a bytes. load_to_array must overwrite it without freeing
    // the garbage pointer inside.
    std::memset(&arr, 0x5a, sizeof arr);  // an uninitialised descriptor is not freed
    {
        CaptureOutput cap;
        ASSERT_EQ(vault::load_to_array(p(), &arr), 0);
        EXPECT_EQ(vault::load_to_array(p(), nullptr), -1);
        // A null descriptor returns -1 and prints nothing on stderr.
        EXPECT_EQ(cap.err(), "");  // a null descriptor fails without a message
    }
    EXPECT_EQ(arr.count, 2);
    // reserved is 0 after a successful load, and the records come back in file order, byte for
    // byte.
    EXPECT_EQ(arr.reserved, 0);
    EXPECT_EQ(bytesOf(arr.policies, arr.count), bytesOf(recs));
    vault::array_free(&arr);
    // array_free leaves policies null and count 0, so a second free of the same descriptor finds
    // it empty. A null descriptor pointer is accepted as well.
    EXPECT_EQ(arr.policies, nullptr);
    EXPECT_EQ(arr.count, 0);
    vault::array_free(nullptr);

    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    CaptureOutput cap;
    std::memset(&arr, 0x5a, sizeof arr);
    // Even when the load fails on a directory, the garbage descriptor comes back emptied: policies
    // null and count 0.
    EXPECT_EQ(vault::load_to_array(dir.file("sub").c_str(), &arr), -1);
    EXPECT_EQ(arr.policies, nullptr);
    EXPECT_EQ(arr.count, 0);
}

TEST_F(StoreOps, InitAndExistsLookAtThePathAsGiven) {
    CaptureOutput cap;
    // init succeeds when the directory exists, and the exists check right after shows that it does
    // not create the store file.
    EXPECT_EQ(vault::init(p()), 0);
    EXPECT_EQ(vault::init((dir.file("gone") + "/container.xml").c_str()), -1);
    EXPECT_EQ(cap.err(), "Directory does not exist: " + dir.file("gone") + "\n");
    EXPECT_FALSE(vault::exists(p()));
    seed({});
    EXPECT_TRUE(vault::exists(p()));
    ASSERT_EQ(symlink(p(), dir.file("link").c_str()), 0);
    // exists follows a link to the store and is false for a directory.
    EXPECT_TRUE(vault::exists(dir.file("link").c_str()));  // links are followed here
    EXPECT_FALSE(vault::exists(dir.path().c_str()));
    // A bare file name has no directory part to check, so the check succeeds.
    EXPECT_EQ(vault::check_directory_exists("container.xml"), 0);  // no directory part
}

TEST_F(StoreOps, SyncWritesAllRecordsInOneWrite) {
    auto recs = manyPolicies(3);
    // A global value of 4 is carried to the kernel file unchanged.
    recs[1].global_switch = 4;
    seed(recs);
    writeFile(kernel, "");
    CaptureOutput cap;
    ASSERT_EQ(vault::sync_to_kernel(p(), kernel.c_str()), 0);
    EXPECT_EQ(cap.out(),
              "Successfully loaded 3 policies from " + path + "\nSuccessfully synced 3 policies to kernel\n");
    std::string sent = readFile(kernel);
    // 207 = 3 × 69: the kernel file receives the raw record bytes back to back, in store order,
    // with nothing around them.
    EXPECT_EQ(sent.size(), 207u);
    EXPECT_EQ(sent, bytesOf(recs));
}

TEST_F(StoreOps, SyncOfEmptyStoreDoesNotOpenTheKernelFile) {
    seed({});
    CaptureOutput cap;
    EXPECT_EQ(vault::sync_to_kernel(p(), kernel.c_str()), 0);
    // With no records the kernel file is never opened, so the missing file is not created. "No
    // policies to sync" is printed and the call returns 0.
    EXPECT_EQ(cap.out(), "Successfully loaded 0 policies from " + path + "\nNo policies to sync\n");
    EXPECT_FALSE(fileExists(kernel));
}

TEST_F(StoreOps, SyncFailuresAreReported) {
    seed(manyPolicies(1));
    {
        CaptureOutput cap;
        // A missing kernel file is not created. The open fails with ENOENT and the call returns
        // -1.
        EXPECT_EQ(vault::sync_to_kernel(p(), kernel.c_str()), -1);  // no kernel file
        EXPECT_EQ(cap.err(), "open sysfs: No such file or directory\n");
    }
    ASSERT_EQ(unlink(p()), 0);
    ASSERT_EQ(mkdir(p(), 0700), 0);
    CaptureOutput cap;
    EXPECT_EQ(vault::sync_to_kernel(p(), kernel.c_str()), -1);
    // When the store path is a directory, the read error is followed by a second line naming the
    // step, and no sync is attempted.
    EXPECT_EQ(cap.err(), "Failed to read XML file: " + path + ": not a regular file\nFailed to load policies from XML\n");
}

TEST_F(StoreOps, SyncReportsAShortWriteAsFailure) {
    seed(manyPolicies(3));
    writeFile(kernel, "");
    // Under a 100-byte limit only part of the 207 bytes goes through. sync reports the accepted
    // and expected counts and prints no "synced" line.
    ProcessResult r = runWithFileSizeLimit(100, [&] { return vault::sync_to_kernel(p(), kernel.c_str()); });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Short write to sysfs: 100 of 207 bytes accepted\n");
    EXPECT_EQ(r.out, "Successfully loaded 3 policies from " + path + "\n");
}

// A store that does not hold one policy per line: the records read are only
// part of it, so nothing may save them over it.
class UnreadStore : public StoreOps {
protected:
    // Three ids, each used by one or more elements of the text below.
    const std::string a = makeId(0xa), b = makeId(0xb), c = makeId(0xc);
    // A valid store on one line, then a line with two policies: three
    // elements that no load reads, one record (c) that it does.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><container_policies><policy id=\"" + a +
                             "\" global=\"2\" exec=\"1\" net=\"1\" file=\"1\"/><policy id=\"" + b +
                             "\" global=\"4\" exec=\"0\" net=\"0\" file=\"0\"/></container_policies>\n" +
                             "<policy id=\"" + c + "\" global=\"2\" exec=\"1\" net=\"0\" file=\"1\"/><policy id=\"" +
                             a + "\" global=\"0\"/>\n";
    // The refusal every writing call prints for this file. The count, 3, is the number of unread
    // elements.
    std::string refusal() const {
        return "Not saving " + path +
               ": 3 policy elements in it could not be read; the file must hold one policy per line\n";
    }
    // Runs after the fixture members are built, so each test in this group starts from this exact
    // text.
    void SetUp() override { writeFile(path, text); }
};

TEST_F(UnreadStore, AddAndRemoveRefuseAndLeaveTheFileAsItWas) {
    ino_t before = inode();
    _ContainerPolicy update = makePolicy(a, 0, 0, 0, 0), added = makePolicy(makeId(0xd), 2, 1, 1, 1);
    CaptureOutput cap;
    // Both adds are refused. The first would update the unread a, the second would append the new
    // id d.
    EXPECT_EQ(vault::add_policy(p(), &update), -1);
    EXPECT_EQ(vault::add_policy(p(), &added), -1);
    // Also for an identifier it did not find: it may be in what was not read.
    EXPECT_EQ(vault::remove_policy(p(), b.c_str()), -1);
    // Removing c, which was read, is refused too: any save would drop the three unread elements.
    EXPECT_EQ(vault::remove_policy(p(), c.c_str()), -1);
    EXPECT_EQ(cap.err(), refusal() + refusal() + refusal() + refusal());
    EXPECT_EQ(cap.out().find("Successfully saved"), std::string::npos) << cap.out();
    EXPECT_EQ(readFile(path), text);
    // Same bytes and same inode, so the file was neither rewritten nor replaced.
    EXPECT_EQ(inode(), before);
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(UnreadStore, ClearStillEmptiesItOnPurpose) {
    CaptureOutput cap;
    // clear_all does not check for unread elements. It replaces the file with the empty store and
    // prints nothing on stderr.
    ASSERT_EQ(vault::clear_all(p()), 0);
    EXPECT_EQ(readFile(path), kEmptyStore);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(UnreadStore, SyncPushesWhatItReadThenFailsWithTheCount) {
    writeFile(kernel, "");
    CaptureOutput cap;
    // The record that was read goes to the kernel and "synced" is printed, yet the call returns -1
    // because elements were left out.
    EXPECT_EQ(vault::sync_to_kernel(p(), kernel.c_str()), -1);
    EXPECT_EQ(readFile(kernel), bytesOf({makePolicy(c, 2, 1, 0, 1)}));
    EXPECT_EQ(cap.err(), "3 policy elements in " + path +
                             " could not be read and will not be synced; the file must hold one policy per line\n");
    EXPECT_EQ(cap.out(),
              "Successfully loaded 1 policies from " + path + "\nSuccessfully synced 1 policies to kernel\n");
}

TEST_F(UnreadStore, SyncWithNothingReadLeavesTheKernelAlone) {
    // Keeps only the first line of the text, so no record is read and two elements are unread.
    writeFile(path, text.substr(0, text.find('\n') + 1));  // the one-line store alone
    CaptureOutput cap;
    EXPECT_EQ(vault::sync_to_kernel(p(), kernel.c_str()), -1);
    EXPECT_FALSE(fileExists(kernel)) << "an empty write would have cleared the kernel's table";
    EXPECT_EQ(cap.out(), "Successfully loaded 0 policies from " + path + "\n");
    EXPECT_EQ(cap.err(), "2 policy elements in " + path +
                             " could not be read and will not be synced; the file must hold one policy per line\n");
}

TEST_F(UnreadStore, ReadsWarnAndReturnWhatTheyRead) {
    const std::string warning =
        "Warning: 3 policy elements in " + path + " could not be read; the file must hold one policy per line\n";
    _ContainerPolicy found;
    ContainerPolicyArray arr;
    CaptureOutput cap;
    // Reads still succeed on what was read. c is found, while b sits on the unread line and
    // misses.
    EXPECT_EQ(vault::find_policy(p(), c.c_str(), &found), 0);
    EXPECT_EQ(vault::find_policy(p(), b.c_str(), &found), -1);
    ASSERT_EQ(vault::load_to_array(p(), &arr), 0);
    EXPECT_EQ(bytesOf(arr.policies, arr.count), bytesOf({makePolicy(c, 2, 1, 0, 1)}));
    vault::array_free(&arr);
    // Each of the three read calls prints the warning once, the failed find included.
    EXPECT_EQ(cap.err(), warning + warning + warning);
}

// A hand-edited or merged store holding one id on two lines: only the first
// copy is ever loaded, pushed or found, and no write may pick either copy.
TEST_F(StoreOps, AnIdOnTwoLinesPushesOnlyItsFirstCopyAndBlocksWrites) {
    // upperA differs from a only in its last character, so the store treats it as a separate
    // container.
    const std::string a = makeId(0xa), b = makeId(0xb), upperA = a.substr(0, 63) + "A";
    // Lines 3 to 6 (after the declaration and the root): a (in force), b, a
    // (stale), and a in upper case: another container.
    const std::string text = storeText({makePolicy(a, 2, 1, 1, 1), makePolicy(b, 4, 0, 0, 0), makePolicy(a, 0, 0, 0, 0),
                                        makePolicy(upperA, 2, 0, 0, 0)});
    writeFile(path, text);
    writeFile(kernel, "");
    CaptureOutput cap;
    // Sync sends the first copy of a, then b, then upperA, skipping the stale second a, and
    // returns -1 because of the duplicate.
    EXPECT_EQ(vault::sync_to_kernel(p(), kernel.c_str()), -1);
    EXPECT_EQ(readFile(kernel),
              bytesOf({makePolicy(a, 2, 1, 1, 1), makePolicy(b, 4, 0, 0, 0), makePolicy(upperA, 2, 0, 0, 0)}));
    _ContainerPolicy update = makePolicy(a, 4, 1, 1, 1);
    EXPECT_EQ(vault::add_policy(p(), &update), -1);
    EXPECT_EQ(vault::remove_policy(p(), a.c_str()), -1);
    EXPECT_EQ(readFile(path), text);
    EXPECT_EQ(cap.err(), "Container " + a + " is on lines 3 and 5 of " + path +
                             "; only the first copy is synced\n"
                             "Not saving " +
                             path + ": container " + a +
                             " is on lines 3 and 5 of it; the file must hold each container once\n"
                             "Not saving " +
                             path + ": container " + a +
                             " is on lines 3 and 5 of it; the file must hold each container once\n");
    // An array holding one id twice is never saved.
    CaptureOutput saving;
    std::vector<_ContainerPolicy> twice = {makePolicy(b, 2, 1, 1, 1), makePolicy(a, 2, 1, 1, 1),
                                           makePolicy(b, 0, 0, 0, 0)};
    // save checks the array itself for a repeated id and names the first and second index it
    // holds. The file keeps its text.
    EXPECT_EQ(vault::save(p(), twice.data(), 3), -1);
    EXPECT_EQ(saving.err(), "Not saving " + path + ": container " + b + " is at index 0 and 2\n");
    EXPECT_EQ(readFile(path), text);
}

// A switch value the kernel does not know is never written into the store,
// and one written there by hand is a line the store cannot read: writes are
// refused, and a sync pushes the other records and fails.
TEST_F(StoreOps, SwitchValuesOutsideTheirSetAreNeitherSavedNorSynced) {
    // The switch values seen in the messages: global takes 0, 2 or 4, and exec takes 0 to 3.
    seed({makePolicy(makeId(1), 2, 1, 1, 1)});
    const std::string before = readFile(path);
    {
        CaptureOutput cap;
        const std::vector<_ContainerPolicy> recs = {makePolicy(makeId(1), 2, 1, 1, 1), makePolicy(makeId(2), 1, 0, 0, 0),
                                                    makePolicy(makeId(3), 2, 0, 0, 7)};
        // The refusal names the first bad record, index 1, and counts all of them: index 2 has
        // file=7, so 2 of the 3 records are bad.
        EXPECT_EQ(vault::save(p(), recs.data(), 3), -1);
        _ContainerPolicy exec4 = makePolicy(makeId(4), 4, 4, 0, 0);
        // This add prints no "loaded" line. The switch check runs before the store is read.
        EXPECT_EQ(vault::add_policy(p(), &exec4), -1);
        EXPECT_EQ(cap.err(), "Not saving " + path + ": container " + makeId(2) +
                                 " at index 1 has global 1 (global takes 0, 2 or 4; 2 of the 3 records have invalid "
                                 "switch values)\nInvalid switch value for container " +
                                 makeId(4) + ": exec 4 (exec takes 0 to 3)\n");
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(readFile(path), before);
    }
    const std::string edited = kStoreHead + "  <policy id=\"" + makeId(5) +
                               "\" global=\"ON\" exec=\"1\" net=\"1\" file=\"1\"/>\n" +
                               storeText({makePolicy(makeId(1), 2, 1, 1, 1)}).substr(kStoreHead.size());
    writeFile(path, edited);
    writeFile(kernel, "");
    CaptureOutput cap;
    _ContainerPolicy good = makePolicy(makeId(6), 2, 1, 1, 1);
    // The unreadable switch line counts as an unread element. add prints the line error and then
    // refuses to save, and sync prints it again and then the sync count.
    EXPECT_EQ(vault::add_policy(p(), &good), -1);
    EXPECT_EQ(vault::sync_to_kernel(p(), kernel.c_str()), -1);
    EXPECT_EQ(readFile(path), edited);
    // Only the readable record reaches the kernel.
    EXPECT_EQ(readFile(kernel), bytesOf({makePolicy(makeId(1), 2, 1, 1, 1)}));
    const std::string bad = "Invalid switch value in XML on line 3: global=\"ON\" (global takes 0, 2 or 4)\n";
    EXPECT_EQ(cap.err(), bad + "Not saving " + path +
                             ": 1 policy element in it could not be read; the file must hold one policy per line\n" +
                             bad + "1 policy element in " + path +
                             " could not be read and will not be synced; the file must hold one policy per line\n");
}

// What a caller is told is the first refusal the call printed, under the
// step it broke; text from the file stays escaped; a later sibling does not
// replace it.
TEST_F(StoreOps, TheReasonIsTheFirstRefusalPrintedUnderTheStepItBroke) {
    const std::string a = makeId(0xa), b = makeId(0xb);
    _ContainerPolicy rec = makePolicy(a, 2, 1, 1, 1);
    // An identifier holding an escape byte and a newline. The reason shows it as escaped text, so
    // the raw bytes never reach lastError.
    _ContainerPolicy hostile = makePolicy("\x1b[31m\n", 2, 1, 1, 1);
    const std::string missing = dir.file("gone") + "/container.xml";
    struct Case {
        std::function<int()> call;
        std::string reason;
    };
    // The cases run in order and change the directory as they go: the third seeds a store, and the
    // fourth replaces the store file with a directory.
    const Case cases[] = {
        {[&] { return vault::save(p(), &hostile, 1); },
         "Not saving " + path +
             ": container ID \"\\x1b[31m\\n\" at index 0 is invalid (1 of the 1 records has an "
             "invalid ID)"},
        {[&] { return vault::add_policy(missing.c_str(), &rec); },
         "Failed to check directory exists: Directory does not exist: " + dir.file("gone")},
        {[&] {
             // Both a and b are duplicated, but only a, the first refusal printed, becomes the
             // reason.
             seed({makePolicy(a, 2, 1, 1, 1), makePolicy(b, 2, 1, 1, 1), makePolicy(a, 0, 0, 0, 0),
                   makePolicy(b, 0, 0, 0, 0)});
             return vault::add_policy(p(), &rec);
         },
         "Not saving " + path + ": container " + a +
             " is on lines 3 and 5 of it; the file must hold each container once"},
        {[&] {
             ::unlink(p());
             ::mkdir(p(), 0700);
             return vault::sync_to_kernel(p(), kernel.c_str());
         },
         "Failed to load policies from XML: Failed to read XML file: " + path + ": not a regular file"},
    };
    for (const Case &c : cases) {
        // Cleared before each case so that a reason left over from the previous case cannot
        // satisfy the check.
        vault::clearLastError();
        CaptureOutput cap;
        EXPECT_EQ(c.call(), -1) << c.reason;
        // The reason is the step that broke and the first refusal under it, joined by ": ", with
        // no trailing newline.
        EXPECT_EQ(vault::lastError(), c.reason);
    }
}
