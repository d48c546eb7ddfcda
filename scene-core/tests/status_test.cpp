// The status operations with their entry checks, run on temporary files with
// a stand-in caller path and a fake store library.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "bridges/store_bridge.h"
#include "full_disk.h"
#include "operations/container_status.h"
#include "operations/kernel_record.h"
#include "record_fixtures.h"
#include "sysutil/lock_file.h"
#include "test_util.h"
#include "zorva_scene_document/document_file.h"

using namespace zorva::scene;
using vrex::testing::CaptureOutput;
using vrex::testing::readFile;
using vrex::testing::TempDir;
using vrex::testing::writeFile;

namespace {

// ---- fake store library, reached through the loader table ----
struct FakeStore {
    // When set, the open hook returns null and the error hook gives a cannot-open message, as a
    // missing library would.
    bool loadFails = false;
    // Hides only vault_store_add_policy from the symbol lookup; init, find, remove and last_error
    // are still found.
    bool symbolMissing = false;
    // Result of every add once nextAdds is empty; in that case only a 0 result also stores the
    // record.
    int addResult = 0;
    // Results of the next adds, in order, before addResult, each with
    // whether that add replaced the record all the same (a store whose
    // directory fsync failed after its rename).
    std::deque<std::pair<int, bool>> nextAdds;
    // Result of every remove; only 0 clears the stored record, so a failing remove leaves it in
    // place.
    int removeResult = 0;
    std::function<void()> onAdd;             // runs inside the add
    std::optional<_ContainerPolicy> stored;  // the store's record (any id)
    // Library opens and closes are counted so tests can check that each open during a set was
    // matched by a close.
    int opened = 0;
    int closed = 0;
    int initCalls = 0;
    // Counts remove calls whatever their result.
    int removes = 0;
    std::string reason;                // what vault_store_last_error gives
    std::vector<std::string> records;  // the 69 bytes of each record handed over
} fake;

// Only its address is used, as the handle the open hook returns; no hook reads through it.
int fakeHandle;
// Counts calls and always reports success.
int fakeInit() { return ++fake.initCalls, 0; }
// Keeps the handed-over bytes before anything else, so a failing add still shows what was sent;
// then runs onAdd, which can break files in the middle of a set.
int fakeAdd(const _ContainerPolicy *p) {
    fake.records.emplace_back(reinterpret_cast<const char *>(p), sizeof *p);
    if (fake.onAdd)
        fake.onAdd();
    int result = fake.addResult;
    bool wrote = result == 0;
    // A queued pair overrides addResult for one call. For example, {-1, true} returns -1 yet
    // stores the record, as a store that renamed its file and then failed; with the queue empty
    // the add stores only when addResult is 0.
    if (!fake.nextAdds.empty()) {
        result = fake.nextAdds.front().first;
        wrote = fake.nextAdds.front().second;
        fake.nextAdds.pop_front();
    }
    if (wrote)
        fake.stored = *p;
    return result;
}
// Ignores the id: any stored record is returned for whatever id is asked, and -1 when none is
// stored.
int fakeFind(const char *, _ContainerPolicy *out) {
    if (!fake.stored)
        return -1;
    *out = *fake.stored;
    return 0;
}
// Gives fake.reason's text, so each test chooses what the store reports as its last error.
const char *fakeReason() { return fake.reason.c_str(); }
// The remove is counted even when removeResult makes it fail.
int fakeRemove(const char *) {
    ++fake.removes;
    if (fake.removeResult == 0)
        fake.stored.reset();
    return fake.removeResult;
}
// Loader table handed to the code under test through ctx.store: an open hook, a symbol lookup, a
// close hook and an error-text hook, all backed by the global fake.
const StoreLoader kFakeLoader{
    "libvault_store.so",
    [](const char *name, int) -> void * {
        // Only the exact library name opens, and each successful open is counted.
        if (fake.loadFails || std::strcmp(name, "libvault_store.so") != 0)
            return nullptr;
        ++fake.opened;
        return &fakeHandle;
    },
    [](void *, const char *name) -> void * {
        // Symbols are matched by exact name; any name not listed yields null, as an absent symbol
        // would.
        if (std::strcmp(name, "vault_store_add_policy") == 0 && !fake.symbolMissing)
            return reinterpret_cast<void *>(&fakeAdd);
        if (std::strcmp(name, "vault_store_init") == 0)
            return reinterpret_cast<void *>(&fakeInit);
        if (std::strcmp(name, "vault_store_find_policy") == 0)
            return reinterpret_cast<void *>(&fakeFind);
        if (std::strcmp(name, "vault_store_remove_policy") == 0)
            return reinterpret_cast<void *>(&fakeRemove);
        if (std::strcmp(name, "vault_store_last_error") == 0)
            return reinterpret_cast<void *>(&fakeReason);
        return nullptr;
    },
    [](void *) { return ++fake.closed, 0; },
    []() -> const char * { return fake.loadFails ? "libvault_store.so: cannot open shared object file" : nullptr; },
};

// Caller-path functions for ctx.callerExecutable; the tests accept the /usr/sbin and /sbin paths
// and refuse the /usr/bin path and the empty one.
std::string daemonPath() { return "/usr/sbin/zorva-daemon"; }
std::string sbinDaemonPath() { return "/sbin/zorva-daemon"; }
std::string strangerPath() { return "/usr/bin/zorva-daemon"; }
// An empty path is printed as "(unknown)" in the refusal line.
std::string unknownPath() { return ""; }

// 64 hexadecimal digits, the only id form the set operations accept.
const std::string kId(64, 'a');
const std::string kOtherId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Expected kernel bytes for an id, a status and three controls, compared byte for byte with the
// kernel file and with each record the fake store received.
const auto &record = vrex::testing::recordBytes;

// Points every path of the status context into a fresh temporary directory, resets the global fake
// store, and starts each test from the default scene document with an empty kernel file.
class StatusOps : public ::testing::Test {
protected:
    TempDir dir;
    // The context every run* operation reads; tests change its fields, such as the caller path,
    // kernel path or lock wait, between calls.
    StatusContext ctx;
    // A valid add-on of kind 0; the order test shows kinds 0, 1 and 2 are accepted.
    zorva_scene_addon_info addon{"zorva_container", 0};

    // fake is global, so it must be reset here or one test's queued results would leak into the
    // next. The lock paths sit in a run/ directory that this setup does not create.
    void SetUp() override {
        fake = FakeStore{};
        ctx.documentPath = dir.file("zorva_container.json");
        ctx.documentLockPath = dir.file("run/zorva-scene-document.lock");
        ctx.policyPath = dir.file("zorva_container.policy");
        ctx.kernelStatusPath = dir.file("dockerstatus");
        ctx.kernelTableLockPath = dir.file("run/container-policy.lock");
        ctx.moduleName = "container";
        ctx.store = &kFakeLoader;
        ctx.callerExecutable = &daemonPath;
        writeFile(ctx.documentPath, readFile(VREX_DEFAULT_SCENE_DOCUMENT));
        // An empty kernel file lets a test tell whether anything was written to it.
        writeFile(ctx.kernelStatusPath, "");
    }

    std::string document() { return readFile(ctx.documentPath); }
    std::string kernel() { return readFile(ctx.kernelStatusPath); }

    // A missing entry fails the expectation and yields {-1, -1, -1, -1}, a state no valid
    // container equals.
    Container stored(const std::string &id) {
        auto policy = loadPolicy(ctx.documentPath);
        EXPECT_TRUE(policy.ok());
        // findModule(...).value() assumes the document has a container module; tests that remove
        // it do not call this.
        auto state = readContainerState(*findModule(policy.value(), "container").value(), id);
        EXPECT_TRUE(state.ok()) << id;
        return state.ok() ? state.value() : Container{-1, -1, -1, -1};
    }

    // One variable per container id, so this counts the containers the sets have added.
    size_t entries() {
        auto policy = loadPolicy(ctx.documentPath);
        return findModule(policy.value(), "container").value()->variables.size();
    }

    // Runs fn with output captured; returns {result, printed text}.
    template <typename F>
    std::pair<int32_t, std::string> capture(F &&fn) {
        // Output is captured only while fn runs; the text is read before out goes out of scope.
        CaptureOutput out;
        int32_t r = fn();
        return {r, out.out()};
    }
    // Passes the id and add-on pointers through unchanged, so tests can give null for either.
    std::pair<int32_t, std::string> setStatus(const char *id, int32_t status, const zorva_scene_addon_info *a) {
        return capture([&] { return runSetStatus(ctx, id, status, a); });
    }
    std::pair<int32_t, std::string> setStatus(const std::string &id, int32_t status) {
        return setStatus(id.c_str(), status, &addon);
    }
    std::pair<int32_t, std::string> getStatus(const char *id, const zorva_scene_addon_info *a) {
        return capture([&] { return runGetStatus(ctx, id, a); });
    }
    std::pair<int32_t, std::string> setModule(const char *id, uint32_t m, uint32_t s, const zorva_scene_addon_info *a) {
        return capture([&] { return runSetModuleStatus(ctx, id, m, s, a); });
    }
    std::pair<int32_t, std::string> getModule(const char *id, uint32_t m, const zorva_scene_addon_info *a) {
        return capture([&] { return runGetModuleStatus(ctx, id, m, a); });
    }
};

using Outcome = std::pair<int32_t, std::string>;

}  // namespace

// Both refused caller paths are tried against all four operations, including calls whose other
// arguments are also bad.
TEST_F(StatusOps, OnlyTheDaemonMayCallAndTheCheckComesFirst) {
    const std::string before = document();
    for (auto exe : {&strangerPath, &unknownPath}) {
        ctx.callerExecutable = exe;
        // An empty path prints as (unknown); exe()[0] on an empty std::string reads its
        // terminating null, which is defined.
        std::string shown = exe()[0] ? exe() : "(unknown)";
        std::string line = "permission denied: caller " + shown + " is not the zorva daemon\n";
        EXPECT_EQ(setStatus(kId, 2), Outcome(-4, line));
        // A null id and a null add-on would each fail their own checks, so getting -4 here shows
        // the caller check runs before them.
        EXPECT_EQ(setStatus(nullptr, 7, nullptr), Outcome(-4, line));
        EXPECT_EQ(getStatus(nullptr, nullptr), Outcome(-4, line));
        EXPECT_EQ(setModule(kId.c_str(), 0, 1, &addon), Outcome(-4, line));
        EXPECT_EQ(getModule(kId.c_str(), 0, &addon), Outcome(-4, line));
    }
    // Refused calls leave both the document and the kernel file as they were.
    EXPECT_EQ(document(), before);
    EXPECT_EQ(kernel(), "");
    // The /sbin path is accepted as well as /usr/sbin.
    ctx.callerExecutable = &sbinDaemonPath;
    EXPECT_EQ(setStatus(kId, 2).first, 0);
}

namespace {
// Paths ending in " (deleted)", as Linux shows for a running program whose file was removed or
// replaced.
std::string deletedDaemonPath() { return "/usr/sbin/zorva-daemon (deleted)"; }
std::string deletedSbinDaemonPath() { return "/sbin/zorva-daemon (deleted)"; }
}  // namespace

TEST_F(StatusOps, TheDaemonReplacedOnDiskByAnUpgradeIsStillTheDaemon) {
    for (auto exe : {&deletedDaemonPath, &deletedSbinDaemonPath}) {
        ctx.callerExecutable = exe;
        EXPECT_EQ(setStatus(kId, 2).first, 0) << exe();
        EXPECT_EQ(getStatus(kId.c_str(), &addon), Outcome(2, "")) << exe();
    }
    // Exactly that form, and only for the two paths.
    static std::string shown;
    // Near misses: a doubled suffix, no space, trailing text, other case, the refused /usr/bin
    // path with the suffix, and the suffix alone. Each one is refused and quoted exactly as given.
    for (const char *name : {"/usr/sbin/zorva-daemon (deleted) (deleted)", "/usr/sbin/zorva-daemon(deleted)",
                             "/usr/sbin/zorva-daemon (deleted)x", "/usr/sbin/zorva-daemon (Deleted)",
                             "/usr/bin/zorva-daemon (deleted)", " (deleted)"}) {
        shown = name;
        ctx.callerExecutable = [] { return shown; };
        EXPECT_EQ(setStatus(kId, 4), Outcome(-4, "permission denied: caller " + shown + " is not the zorva daemon\n"));
    }
    // The accepted path still reads status 2, so none of the refused sets to 4 took effect.
    ctx.callerExecutable = &daemonPath;
    EXPECT_EQ(getStatus(kId.c_str(), &addon), Outcome(2, ""));
}

TEST_F(StatusOps, EntryChecksRunInOrderIdThenUtf8ThenArgumentsThenAddon) {
    const std::string before = document();
    // Kinds 3 and -1 lie outside the accepted kinds 0 to 2.
    const zorva_scene_addon_info badKind{"x", 3};
    const zorva_scene_addon_info negativeKind{"x", -1};
    // null id wins over a bad status and a null add-on
    EXPECT_EQ(setStatus(nullptr, 1, nullptr), Outcome(-1, "container id is null\n"));
    EXPECT_EQ(setStatus("", 2, &addon), Outcome(-1, "container id is empty\n"));
    // invalid UTF-8 wins over a bad status; it is a decoding error (code 1) in set operations
    const char *badUtf8 = "abc\xff";
    EXPECT_EQ(setStatus(badUtf8, 1, nullptr), Outcome(1, "container id is not valid UTF-8: invalid utf-8 sequence\n"));
    EXPECT_EQ(setModule(badUtf8, 9, 9, nullptr).first, 1);
    // ...also in get status, where 1 is no status; get module status gives -1, as 1 is a module status
    EXPECT_EQ(getStatus(badUtf8, nullptr), Outcome(1, "container id is not valid UTF-8: invalid utf-8 sequence\n"));
    // "\xc0\x80" is an overlong encoding, which UTF-8 decoding rejects.
    EXPECT_EQ(getModule("\xc0\x80", 0, &addon).first, -1);
    // argument checks before the add-on kind
    EXPECT_EQ(setStatus(kId.c_str(), 1, nullptr), Outcome(-1, "invalid container status 1\n"));
    // Only modules 0, 1 and 2 exist; 3 is refused before the null add-on is looked at.
    EXPECT_EQ(getModule(kId.c_str(), 3, nullptr), Outcome(-1, "invalid module 3\n"));
    // Set module status prints its input line before the argument check, so the line appears in
    // its refusals too.
    EXPECT_EQ(setModule(kId.c_str(), 3, 0, nullptr),
              Outcome(-1, "Input module: 3, status: 0\ninvalid module 3 or status 0\n"));
    // the add-on kind last
    EXPECT_EQ(setStatus(kId.c_str(), 2, nullptr), Outcome(-14, "invalid addon kind: addon info is null\n"));
    EXPECT_EQ(setStatus(kId.c_str(), 2, &badKind), Outcome(-14, "invalid addon kind: 3\n"));
    EXPECT_EQ(setStatus(kId.c_str(), 2, &negativeKind).first, -14);
    EXPECT_EQ(getStatus(kId.c_str(), nullptr).first, -14);
    EXPECT_EQ(getModule(kId.c_str(), 0, &badKind).first, -14);
    EXPECT_EQ(setModule(kId.c_str(), 0, 0, nullptr),
              Outcome(-14, "Input module: 0, status: 0\ninvalid addon kind: addon info is null\n"));
    EXPECT_EQ(document(), before);
    EXPECT_EQ(kernel(), "");
    // No refused call loaded the store library.
    EXPECT_EQ(fake.opened, 0);
    // All three valid kinds pass, each setting status 2 again on the same id.
    for (int32_t kind : {0, 1, 2}) {
        zorva_scene_addon_info ok{"x", kind};
        EXPECT_EQ(setStatus(kId.c_str(), 2, &ok).first, 0) << kind;
    }
}

TEST_F(StatusOps, SetStatusRefusesValuesOtherThan024WithoutTouchingFiles) {
    const std::string before = document();
    // Only 0, 2 and 4 are valid; odd values, a negative and the largest int32_t are refused, with
    // the value echoed.
    for (int32_t status : {1, 3, 5, -1, 2147483647})
        EXPECT_EQ(setStatus(kId, status), Outcome(-1, "invalid container status " + std::to_string(status) + "\n"));
    EXPECT_EQ(document(), before);
    EXPECT_EQ(kernel(), "");
    EXPECT_EQ(fake.opened, 0);
}

TEST_F(StatusOps, NewContainerGetsItsControlsFromTheStatus) {
    // A new container at status 4 (or 2) gets all three controls at 1; at status 0, below, they
    // are all 0.
    EXPECT_EQ(setStatus(kId, 4), Outcome(0, "vault_store_add_policy ret: 0\n"));
    EXPECT_EQ(stored(kId), (Container{4, 1, 1, 1}));
    EXPECT_EQ(kernel(), record(kId, 4, 1, 1, 1));
    ASSERT_EQ(fake.records.size(), 1u);
    EXPECT_EQ(fake.records[0], record(kId, 4, 1, 1, 1));
    // The store library is initialised once for the set, and every open is closed again.
    EXPECT_EQ(fake.initCalls, 1);
    EXPECT_EQ(fake.closed, fake.opened);

    // Emptied so the next check sees only the second container's record.
    writeFile(ctx.kernelStatusPath, "");
    EXPECT_EQ(setStatus(kOtherId, 0).first, 0);
    EXPECT_EQ(stored(kOtherId), (Container{0, 0, 0, 0}));
    EXPECT_EQ(kernel(), record(kOtherId, 0, 0, 0, 0));
    // Two ids, two entries: the second set added and replaced nothing.
    EXPECT_EQ(entries(), 2u);
}

TEST_F(StatusOps, ExistingContainerKeepsItsControlsWhenTheStatusChanges) {
    ASSERT_EQ(setStatus(kId, 2).first, 0);
    // Module 1 is the second control, netctl, which shows as 3 in the record.
    ASSERT_EQ(setModule(kId.c_str(), 1, 3, &addon),
              Outcome(0, "Input module: 1, status: 3\nvault_store_add_policy ret: 0\n"));
    ASSERT_EQ(setStatus(kId, 0).first, 0);
    EXPECT_EQ(stored(kId), (Container{0, 1, 3, 1}));
    EXPECT_EQ(entries(), 1u);
    // the kernel file is rewritten from its start each time: one record
    EXPECT_EQ(kernel(), record(kId, 0, 1, 3, 1));
    // Get status returns the status itself as its result, so 0 here is the off status, not just
    // success.
    EXPECT_EQ(getStatus(kId.c_str(), &addon), Outcome(0, ""));
    EXPECT_EQ(fake.records.back(), record(kId, 0, 1, 3, 1));
}

// The store holds only ids of 64 hexadecimal digits: any other id would be
// in the document and the kernel but gone after the next boot's sync.
TEST_F(StatusOps, SetOperationsRefuseIdsTheStoreCannotHoldBeforeWritingAnything) {
    // A valid entry first, so the refusals below must leave an existing document as it is.
    ASSERT_EQ(setStatus(kId, 2).first, 0);
    // Reset so that fake.opened counts only what the refused calls do.
    fake = FakeStore{};
    writeFile(ctx.kernelStatusPath, "");
    const std::string before = document();
    const std::string refused = "container id is not 64 hexadecimal digits, the only ids the policy store holds\n";
    // Plain text, non-ASCII UTF-8, 63 digits, and 63 digits plus a non-hex letter: both the length
    // and the alphabet are checked.
    for (const std::string &id : {std::string("not-a-hex-id"), std::string("conteneur-\xc3\xa9t\xc3\xa9-\xe2\x9c\x93"),
                                  kId.substr(1), kId.substr(1) + "g"}) {
        EXPECT_EQ(setStatus(id, 2), Outcome(-1, refused)) << id;
        EXPECT_EQ(setModule(id.c_str(), 0, 1, &addon), Outcome(-1, refused)) << id;
    }
    // An id over 64 characters gets its own length message rather than the hex one.
    EXPECT_EQ(setStatus(std::string(65, 'b'), 2), Outcome(-1, "container id to long\n"));
    EXPECT_EQ(document(), before);
    EXPECT_EQ(kernel(), "");
    EXPECT_EQ(fake.opened, 0);
    // Upper-case digits are hexadecimal too.
    std::string upper = kId;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(setStatus(upper, 4).first, 0);
}

TEST_F(StatusOps, GetStatusReturnsTheStoredStatusOrMinusOne) {
    ASSERT_EQ(setStatus(kId, 4).first, 0);
    EXPECT_EQ(getStatus(kId.c_str(), &addon), Outcome(4, ""));
    // An id with no entry gives -1 and a line naming it.
    EXPECT_EQ(getStatus(kOtherId.c_str(), &addon),
              Outcome(-1, "get container status failed: container " + kOtherId + " not found\n"));

    // A stored status that is not 0, 2 or 4.
    std::string doc = document();
    // Writing status 1 into the entry by hand shows the get checks stored values, not only its
    // inputs; 11 is the length of "status": 4.
    doc.replace(doc.find("\"status\": 4"), 11, "\"status\": 1");
    writeFile(ctx.documentPath, doc);
    EXPECT_EQ(getStatus(kId.c_str(), &addon),
              Outcome(-1, "read container " + kId + " status invalid from json\nget container status failed\n"));
}

// A get takes any UTF-8 id; the line that quotes it must stay one line that
// shows what was asked, not forge another line or drive the terminal.
TEST_F(StatusOps, AnIdQuotedInAMessageIsEscaped) {
    // The id holds a newline, a line copying the plugin's own log form, a terminal escape sequence
    // and two Unicode control characters; the expected text renders each one as a visible escape.
    const std::string hostile = "abc\n[plugin] container 0123 status set to ON: success\x1b[8m\u202e\u0085";
    const std::string shown = "abc\\n[plugin] container 0123 status set to ON: success\\x1b[8m\\u202e\\u0085";
    EXPECT_EQ(getStatus(hostile.c_str(), &addon),
              Outcome(-1, "get container status failed: container " + shown + " not found\n"));
    // Get module status quotes the id with the same escaping.
    EXPECT_EQ(getModule(hostile.c_str(), 1, &addon),
              Outcome(-1, "failed to get container module status: container " + shown + " not found\n"));
}

TEST_F(StatusOps, AnEntryOfAnotherKindCountsAsNotFound) {
    std::string doc = document();
    // An entry named by the container id but of type path, which the operations must not read as a
    // container.
    std::string entry = R"({"name": ")" + kId + R"(", "value": {"type": "path", "value": []}})";
    // Finds the first empty variables list after the container type, taken here to be that
    // module's own; 15 is the length of "variables": [].
    auto pos = doc.find("\"variables\": []", doc.find("\"type\": \"container\""));
    doc.replace(pos, 15, "\"variables\": [" + entry + "]");
    writeFile(ctx.documentPath, doc);
    const std::string before = document();
    // A set neither adds a new entry nor overwrites this one: it gives -3, as for a missing
    // container, and the document stays as it was.
    EXPECT_EQ(setStatus(kId, 2), Outcome(-3, "container " + kId + " not found\n"));
    EXPECT_EQ(setModule(kId.c_str(), 0, 1, &addon).first, -3);
    EXPECT_EQ(getStatus(kId.c_str(), &addon).first, -1);
    EXPECT_EQ(getModule(kId.c_str(), 0, &addon).first, -1);
    EXPECT_EQ(document(), before);
}

TEST_F(StatusOps, ModuleStatusesAreSetAndReadPerControl) {
    ASSERT_EQ(setStatus(kId, 2).first, 0);
    // Module m gets status m + 1, so the record shows 1, 2, 3 for the three controls.
    for (uint32_t m = 0; m < 3; ++m)
        ASSERT_EQ(setModule(kId.c_str(), m, m + 1, &addon).first, 0) << m;
    EXPECT_EQ(stored(kId), (Container{2, 1, 2, 3}));
    EXPECT_EQ(kernel(), record(kId, 2, 1, 2, 3));
    for (uint32_t m = 0; m < 3; ++m)
        EXPECT_EQ(getModule(kId.c_str(), m, &addon), Outcome(static_cast<int32_t>(m + 1), "")) << m;

    const std::string before = document();
    // Module statuses above 3 are refused, and so is the largest uint32_t as a module number.
    EXPECT_EQ(setModule(kId.c_str(), 0, 4, &addon),
              Outcome(-1, "Input module: 0, status: 4\ninvalid module 0 or status 4\n"));
    EXPECT_EQ(setModule(kId.c_str(), 4294967295u, 0, &addon).first, -1);
    EXPECT_EQ(getModule(kId.c_str(), 3, &addon).first, -1);
    EXPECT_EQ(document(), before);
}

TEST_F(StatusOps, SetModuleStatusOnAnUnknownIdAddsNothing) {
    const std::string before = document();
    // A module set on an unknown id gives -3, unlike a status set, which adds the container.
    EXPECT_EQ(setModule(kId.c_str(), 2, 1, &addon),
              Outcome(-3, "Input module: 2, status: 1\ncontainer " + kId + " not found\n"));
    EXPECT_EQ(getModule(kId.c_str(), 2, &addon),
              Outcome(-1, "failed to get container module status: container " + kId + " not found\n"));
    EXPECT_EQ(document(), before);
    EXPECT_EQ(kernel(), "");
}

TEST_F(StatusOps, StoredModuleStatusOutOfRangeIsReported) {
    ASSERT_EQ(setStatus(kId, 2).first, 0);
    std::string doc = document();
    // Puts netctl 9, out of range, into the stored entry; 11 is the length of "netctl": 1.
    doc.replace(doc.find("\"netctl\": 1"), 11, "\"netctl\": 9");
    writeFile(ctx.documentPath, doc);
    EXPECT_EQ(getModule(kId.c_str(), 1, &addon), Outcome(-1, "read container " + kId +
                                                                 " module 1 status invalid from json\n"
                                                                 "failed to get container module status\n"));
    // A value the kernel and the store do not take stops a set before anything is written.
    writeFile(ctx.kernelStatusPath, "");
    // A status set keeps the stored controls, so netctl 9 would go into the record; the set stops
    // with -100 before the document or the kernel file is written.
    EXPECT_EQ(setStatus(kId, 4),
              Outcome(-100, "container " + kId + " holds a status that does not fit the kernel record\n"));
    EXPECT_EQ(document(), doc);
    EXPECT_EQ(kernel(), "");
}

TEST_F(StatusOps, DocumentWithoutContainerModuleGivesMinus100) {
    std::string doc = document();
    // Renaming the type leaves the document without a container module; 19 is the length of
    // "type": "container".
    doc.replace(doc.find("\"type\": \"container\""), 19, "\"type\": \"containers\"");
    writeFile(ctx.documentPath, doc);
    EXPECT_EQ(setStatus(kId, 2), Outcome(-100, "Container module not found in policy\n"));
    EXPECT_EQ(setModule(kId.c_str(), 0, 0, &addon).first, -100);
    EXPECT_EQ(getStatus(kId.c_str(), &addon),
              Outcome(-1, "get container status failed: Container module not found in policy\n"));
    EXPECT_EQ(document(), doc);
}

TEST_F(StatusOps, ADocumentWhoseTopModuleIsTheContainerModuleServesAlike) {
    // A minimal document whose only top-level module is the container module, with no variables
    // yet.
    writeFile(ctx.documentPath,
              R"({"scene": "zorva_container", "enabled": true, "addon": "", "priority": 0, "audit": false,
                  "interactive": "disabled", "third_party": false, "version": 1, "modules": [
                  {"type": "container", "enabled": true, "interactive": "disabled", "modules": [], "rules": [],
                   "variables": [], "addon": ""}]})");
    EXPECT_EQ(setStatus(kId, 2).first, 0);
    EXPECT_EQ(setModule(kId.c_str(), 2, 0, &addon).first, 0);
    EXPECT_EQ(getStatus(kId.c_str(), &addon), Outcome(2, ""));
    EXPECT_EQ(getModule(kId.c_str(), 2, &addon), Outcome(0, ""));
    // Module 2 is the third control, filectl.
    EXPECT_EQ(stored(kId), (Container{2, 1, 1, 0}));
    EXPECT_EQ(kernel(), record(kId, 2, 1, 1, 0));
}

TEST_F(StatusOps, TemporaryFilesOfKilledWritersAreRemovedOnTheNextChange) {
    // A writer's temporary name: a dot, the document name, ".tmp.", a number, and 16 lower-case
    // hex digits; the upper-case form below is kept.
    const std::string stale = dir.file(".zorva_container.json.tmp.4242.0123456789abcdef");
    // Files of other tools and people beside the document, and an older
    // writer's name: none of them is ours to remove.
    const std::string kept[] = {
        ctx.documentPath + ".bak",    ctx.documentPath + ".backup",
        ctx.documentPath + ".220101", ctx.documentPath + ".aB3xY9",
        ctx.documentPath + ".a-3xY9", dir.file(".zorva_container.json.tmp.4242.0123456789ABCDEF")};
    writeFile(stale, "{\"scene\":");
    for (const auto &name : kept)
        writeFile(name, "keep");
    // A read of an id with no entry gives -1.
    EXPECT_EQ(getStatus(kId.c_str(), &addon).first, -1);
    EXPECT_TRUE(vrex::testing::fileExists(stale)) << "reads do not hold the lock and touch nothing";
    EXPECT_EQ(setStatus(kId, 2).first, 0);
    // The set removes the stale temporary file but none of the other names.
    EXPECT_FALSE(vrex::testing::fileExists(stale));
    for (const auto &name : kept)
        EXPECT_EQ(readFile(name), "keep") << name;
}

TEST_F(StatusOps, BrokenDocumentsGiveOneAndStayAsTheyWere) {
    std::string good = document();
    // Empty, cut short, binary bytes, and a scene of the wrong type: each fails to deserialize.
    for (const std::string &doc :
         {std::string(), good.substr(0, 100), std::string("\x01\x02 not json"), std::string("{\"scene\": []}")}) {
        writeFile(ctx.documentPath, doc);
        auto [code, out] = setStatus(kId, 2);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out.rfind("when deserializing loaded json bytes to policy: ", 0), 0u) << out;
        // The error stays on one line whatever bytes the document holds.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(getStatus(kId.c_str(), &addon).first, -1);
        // A failed set does not rewrite a broken document.
        EXPECT_EQ(document(), doc);
    }
    EXPECT_EQ(kernel(), "");
    ::unlink(ctx.documentPath.c_str());
    // With the document gone, the read error names the path and the failing open.
    EXPECT_EQ(setStatus(kId, 2),
              Outcome(1, "failed to read " + ctx.documentPath + ": open: No such file or directory\n"));
}

TEST_F(StatusOps, AKernelFailurePutsThePreviousDocumentBack) {
    ASSERT_EQ(setStatus(kId, 2).first, 0);
    // A non-default mode, so the check below shows the document keeps its mode after a failed set.
    ASSERT_EQ(::chmod(ctx.documentPath.c_str(), 0640), 0);
    const std::string before = document();
    // Cleared so the records of the first set do not count in the check that the store was
    // untouched.
    fake = FakeStore{};
    ::unlink(ctx.kernelStatusPath.c_str());
    // Without the kernel file the set fails with 1, and the file is not created.
    EXPECT_EQ(setStatus(kId, 4),
              Outcome(1, "write status policy failed: failed open container sys file: No such file or directory\n"));
    EXPECT_FALSE(vrex::testing::fileExists(ctx.kernelStatusPath)) << "the kernel file is never created";
    // A new id and a module change fail the same way and add nothing.
    EXPECT_EQ(setStatus(kOtherId, 0).first, 1);
    EXPECT_EQ(setModule(kId.c_str(), 1, 3, &addon).first, 1);
    // A failed status operation changes nothing: the document is byte for
    // byte as it was, with its mode, and a get reports what is in force.
    EXPECT_EQ(document(), before);
    struct stat st {};
    ASSERT_EQ(::stat(ctx.documentPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(getStatus(kId.c_str(), &addon), Outcome(2, ""));
    EXPECT_EQ(getModule(kId.c_str(), 1, &addon), Outcome(1, ""));
    EXPECT_EQ(getStatus(kOtherId.c_str(), &addon).first, -1);
    EXPECT_TRUE(fake.records.empty()) << "the store is not changed after a kernel failure";

    // /dev/full opens but fails every write with "No space left on device", so this case fails the
    // write rather than the open.
    ctx.kernelStatusPath = "/dev/full";
    EXPECT_EQ(setStatus(kId, 4),
              Outcome(1, "write status policy failed: failed write data to container sys file: No space left on "
                         "device\n"));
    EXPECT_EQ(document(), before);
    // Only run and the document remain, so the failed set left no temporary file behind.
    EXPECT_TRUE(vrex::testing::directoryEntries(dir.path()) ==
                (std::vector<std::string>{"run", "zorva_container.json"}))
        << "no temporary file is left";
}

namespace {

// Runs body in a child that the alarm ends after `seconds`: a call that
// blocks fails the test instead of hanging it. Returns the exit status, or
// 128 + the signal.
int inChildWithin(unsigned seconds, const std::function<int()> &body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds);
        // The child's printed lines go to /dev/null; 125 marks a redirect that failed.
        if (::freopen("/dev/null", "w", stdout) == nullptr)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives the body's result; a death by signal gives 128 plus the signal number,
    // as shells report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST_F(StatusOps, AFifoAtTheDocumentPathIsRefusedWithoutWaiting) {
    ::unlink(ctx.documentPath.c_str());
    // With no writer, a FIFO opened for reading blocks the open, so each operation here must
    // refuse the path rather than wait on it.
    ASSERT_EQ(::mkfifo(ctx.documentPath.c_str(), 0600), 0);
    const std::string line = "failed to read " + ctx.documentPath + ": not a regular file\n";
    // Run in a child so that a blocking open is ended by the alarm; 0 means the expected result
    // came back.
    EXPECT_EQ(inChildWithin(10, [&] { return runSetStatus(ctx, kId.c_str(), 2, &addon) == 1 ? 0 : 1; }), 0);
    // Printed in this process: the line, and the lock released for the next caller.
    EXPECT_EQ(setStatus(kId, 2), Outcome(1, line));
    EXPECT_EQ(inChildWithin(10, [&] { return runGetStatus(ctx, kId.c_str(), &addon) == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(inChildWithin(10, [&] { return runSetModuleStatus(ctx, kId.c_str(), 0, 1, &addon) == 1 ? 0 : 1; }), 0);
    EXPECT_EQ(kernel(), "");
}

TEST_F(StatusOps, SetOperationsWaitForTheKernelTableLock) {
    vrex::sys::FileLock held;
    // The parent holds the kernel table lock while the child tries to set a status.
    ASSERT_TRUE(held.acquire(ctx.kernelTableLockPath, vrex::sys::LockOptions{}).ok());
    pid_t pid = ::fork();
    if (pid == 0) {
        held.release();  // the lock belongs to the parent's open file, shared by this copy
        if (::freopen("/dev/null", "w", stdout) == nullptr)
            ::_exit(125);
        ::_exit(runSetStatus(ctx, kId.c_str(), 4, &addon) == 0 ? 0 : 1);
    }
    // Gives the child time to reach the lock; an empty kernel file then shows it waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(kernel(), "") << "the kernel was written while another writer held the table";
    // Once released, the child must finish with 0 and leave its record.
    held.release();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(kernel(), record(kId, 4, 1, 1, 1));
}

TEST_F(StatusOps, APlantedKernelTableLockFailsTheSetBeforeAnythingChanges) {
    const std::string before = document();
    ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
    // A symlink at the lock path, pointing at the kernel file, must be refused rather than
    // followed.
    ASSERT_EQ(::symlink(ctx.kernelStatusPath.c_str(), ctx.kernelTableLockPath.c_str()), 0);
    EXPECT_EQ(setStatus(kId, 2), Outcome(1, "failed to lock the kernel policy table: " + ctx.kernelTableLockPath +
                                                " is not a regular file of this user closed to others (mode 0600)\n"));
    EXPECT_EQ(document(), before);
    EXPECT_EQ(kernel(), "");
    // Refused before the store library was loaded.
    EXPECT_EQ(fake.opened, 0);
}

// A holder that never lets go of the document's lock: past the bound the set
// gives -18 with one line naming the lock and its holder, and nothing changes.
TEST_F(StatusOps, ASetGivesUpOnAHeldDocumentLockAtItsBound) {
    const std::string before = document();
    vrex::sys::FileLock held;
    ASSERT_TRUE(held.acquire(ctx.documentLockPath, vrex::sys::LockOptions{}).ok());
    // The bound is cut to 100 ms, printed as 0.1 s; since this process holds the lock, its own pid
    // is the holder named.
    ctx.lockWait = std::chrono::milliseconds(100);
    EXPECT_EQ(setStatus(kId, 2),
              Outcome(-18, "failed to lock the scene document: gave up after 0.1 s waiting for the "
                           "lock " +
                               ctx.documentLockPath + " held by process " + std::to_string(::getpid()) + "\n"));
    EXPECT_EQ(document(), before);
    EXPECT_EQ(kernel(), "");
    EXPECT_EQ(fake.opened, 0);
}

TEST(KernelRecord, AShortWriteIsAFailure) {
    TempDir dir;
    std::string path = dir.file("dockerstatus");
    writeFile(path, "");
    auto rec = makeKernelRecord("abc", 2, 1, 0, 1);
    ASSERT_TRUE(rec.ok());
    // A file size limit of 10 bytes makes the kernel accept only part of the record.
    auto child = vrex::testing::runWithFileSizeLimit(10, [&] {
        auto st = writeKernelRecord(path, rec.value());
        std::fputs(st.ok() ? "ok" : (st.error().chain() + " code " + std::to_string(st.error().code())).c_str(),
                   stdout);
        return 0;
    });
    EXPECT_EQ(child.out,
              "write status policy failed: failed write data to container sys file: wrote 10 of 69 bytes code 1");
}

// The store is what a boot restores the kernel from: a change it did not
// record is undone in the document, the kernel and the store, and the caller
// hears -19.
TEST_F(StatusOps, AChangeTheStoreDidNotRecordIsUndoneAndFailsWithMinus19) {
    const std::string undone = "the change could not be recorded in the policy store and was undone: ";
    const std::string notLoaded =
        "dlopen_vault_store_add_policy failed: libvault_store.so: cannot open shared object file";
    const std::string before = document();
    // A new container and no store library: nothing to restore but "off".
    fake.loadFails = true;
    EXPECT_EQ(setStatus(kId, 2), Outcome(-19, undone + notLoaded + "\n"));
    EXPECT_EQ(document(), before);
    // No earlier entry existed, so the undo writes the off state with all controls at 0 to the
    // kernel.
    EXPECT_EQ(kernel(), record(kId, 0, 0, 0, 0));

    // A refusal: the kernel gets the store's record for the id when it has one...
    fake = FakeStore{};
    ASSERT_EQ(setStatus(kId, 2).first, 0);
    const std::string stored = document();
    fake = FakeStore{};
    fake.addResult = -1;
    fake.reason = "Failed to lock the policy store: held by process 42";
    // The store's record differs from the document (status 4, netctl 0), so the kernel check shows
    // which source the undo used.
    fake.stored = makeKernelRecord(kId, 4, 1, 0, 1).value();
    // The add prints its refusal line first; the undo line then quotes the same reason.
    EXPECT_EQ(setModule(kId.c_str(), 1, 0, &addon),
              Outcome(-19, "Input module: 1, status: 0\nvault_store_add_policy ret: -1: " + fake.reason + "\n" +
                               undone + "the store refused the record (vault_store_add_policy ret: -1: " + fake.reason +
                               ")\n"));
    EXPECT_EQ(document(), stored);
    EXPECT_EQ(kernel(), record(kId, 4, 1, 0, 1));
    // Each library open made during the set and its undo is closed.
    EXPECT_EQ(fake.closed, fake.opened);
    // ...else the document's previous entry.
    fake.stored.reset();
    EXPECT_EQ(setStatus(kId, 0).first, -19);
    EXPECT_EQ(kernel(), record(kId, 2, 1, 1, 1));
    // A missing add symbol is reported the same way, naming the symbol.
    fake.symbolMissing = true;
    EXPECT_EQ(setStatus(kId, 4),
              Outcome(-19, undone + "dlopen_vault_store_add_policy failed: vault_store_add_policy not found\n"));
    EXPECT_EQ(document(), stored);

    // The table entry point, without any loading: any non-zero result fails;
    // a store without vault_store_last_error gives the result alone.
    fake = FakeStore{};
    fake.addResult = 7;
    fake.reason = "unheard";
    // Only the add entry is set; with last_error null, the message carries the result alone.
    VaultStoreTable table{nullptr, &fakeAdd, nullptr, nullptr, nullptr};
    CaptureOutput cap;
    EXPECT_EQ(addPolicyWithTable(table, makeKernelRecord("x", 2, 0, 0, 0).value()).error().chain(),
              "the store refused the record (vault_store_add_policy ret: 7)");
    EXPECT_EQ(cap.out(), "vault_store_add_policy ret: 7\n");
    ASSERT_EQ(fake.records.size(), 1u);
    EXPECT_EQ(fake.records[0], record("x", 2, 0, 0, 0));
    // A reason a hostile store file put a line end into stays on its line.
    fake.reason = "Container \"a\" on lines 2, 3\n\x1b[2Jadded\xff";
    // Setting last_error adds the reason to the message; its line end, escape character and
    // invalid byte come out escaped.
    table.last_error = &fakeReason;
    const std::string shown = "vault_store_add_policy ret: 7: Container \"a\" on lines 2, 3\\n\\x1b[2Jadded\\xff";
    CaptureOutput hostile;
    EXPECT_EQ(addPolicyWithTable(table, makeKernelRecord("x", 2, 0, 0, 0).value()).error().chain(),
              "the store refused the record (" + shown + ")");
    EXPECT_EQ(hostile.out(), shown + "\n");
    // A value-initialised table has no add entry, which is reported as missing.
    VaultStoreTable empty{};
    EXPECT_EQ(addPolicyWithTable(empty, makeKernelRecord("x", 2, 0, 0, 0).value()).error().chain(),
              "dlopen_vault_store_add_policy failed: vault_store_add_policy is missing");
}

namespace {
// Raw bytes of a record, or "(none)", so expectations can compare store states that may hold
// nothing.
std::string bytesOf(const std::optional<_ContainerPolicy> &r) {
    return r ? std::string(reinterpret_cast<const char *>(&*r), sizeof *r) : "(none)";
}
}  // namespace

// What is put back is what was in force before the change, read before
// anything was written: a store that failed after replacing its file (its
// directory's fsync failed) already holds the new record.
TEST_F(StatusOps, AStoreThatFailedAfterWritingGetsBackWhatItHeldBefore) {
    ASSERT_EQ(setStatus(kId, 2).first, 0);
    const std::string before = document();
    const _ContainerPolicy inStore = makeKernelRecord(kId, 4, 1, 0, 1).value();
    struct Case {
        std::optional<_ContainerPolicy> stored;
        std::string kernel;  // the store's record, else the document's entry
        int removes;
    };
    // Two cases: the store held a record, which goes back by an add with no remove; or it held
    // none, which goes back by one remove.
    for (const Case &c : {Case{inStore, record(kId, 4, 1, 0, 1), 0}, Case{std::nullopt, record(kId, 2, 1, 1, 1), 1}}) {
        fake = FakeStore{};
        fake.stored = c.stored;
        // The add fails yet stores the new record, so the store must be put back even though it
        // reported failure.
        fake.nextAdds = {{-1, true}};
        EXPECT_EQ(setModule(kId.c_str(), 0, 3, &addon),
                  Outcome(-19, "Input module: 0, status: 3\nvault_store_add_policy ret: -1\nthe change could not be "
                               "recorded in the policy store and was undone: the store refused the record "
                               "(vault_store_add_policy ret: -1)\n"));
        EXPECT_EQ(document(), before);
        EXPECT_EQ(kernel(), c.kernel);
        // In both cases the store ends as it was before the change.
        EXPECT_EQ(bytesOf(fake.stored), bytesOf(c.stored));
        EXPECT_EQ(fake.removes, c.removes);
    }
}

// An undo that cannot put everything back says what is left, with -20, and
// never "undone".
TEST_F(StatusOps, AnUndoThatCannotPutEverythingBackFailsWithMinus20) {
    ASSERT_EQ(setStatus(kId, 2).first, 0);
    const std::string before = document();
    const _ContainerPolicy inForce = makeKernelRecord(kId, 2, 1, 1, 1).value();
    const std::string reason = "Failed to lock the policy store: held by process 42";
    const std::string failed = "vault_store_add_policy ret: -1: " + reason +
                               "\nthe change could not be recorded in the policy store and the previous state could "
                               "not be fully restored: the store refused the record (vault_store_add_policy ret: -1: " +
                               reason + ")";
    // Appended after whatever could not be restored.
    const std::string fix = "; container-policy-tool sync, or the next successful change, puts the kernel back in "
                            "line with the policy store\n";
    const std::string noDocument = "; the previous document could not be put back: failed to save " + ctx.documentPath +
                                   ": rename: Is a directory";
    const std::string noKernel = "; the previous kernel record could not be put back: write status policy failed: "
                                 "failed open container sys file: No such file or directory";
    const std::string noStore = "; the previous store record could not be put back: the store refused its previous "
                                "record (vault_store_add_policy ret: -1: " +
                                reason + ")";
    const std::string notRemoved = "; the previous store record could not be put back: the store held no record "
                                   "before and did not remove the new one (vault_store_remove_policy ret: -1: " +
                                   reason + ")";
    // A directory at the document path makes the rename of the put-back file fail.
    auto breakDocument = [&] {
        ::unlink(ctx.documentPath.c_str());
        ::mkdir(ctx.documentPath.c_str(), 0700);
    };
    struct Case {
        std::function<void()> onAdd;
        std::deque<std::pair<int, bool>> adds;
        std::string left;
        std::string kernel;  // what the kernel holds after
        std::optional<_ContainerPolicy> stored;
        bool heldNone = false;  // the store held no record before
    };
    const Case cases[] = {
        // The store refuses, then the document cannot be put back.
        {breakDocument, {{-1, false}}, noDocument, record(kId, 2, 1, 1, 1), inForce},
        // Neither the document nor the kernel record.
        {[&] { breakDocument(), ::unlink(ctx.kernelStatusPath.c_str()); },
         {{-1, false}},
         noDocument + noKernel,
         "(none)",
         inForce},
        // The store failed after writing the new record and refuses the old one.
        {nullptr,
         {{-1, true}, {-1, false}},
         noStore,
         record(kId, 2, 1, 1, 1),
         makeKernelRecord(kId, 0, 1, 1, 1).value()},
        // It held none, failed after writing the new one and keeps it.
        {nullptr, {{-1, true}}, notRemoved, record(kId, 2, 1, 1, 1), makeKernelRecord(kId, 0, 1, 1, 1).value(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.left);
        ::rmdir(ctx.documentPath.c_str());
        writeFile(ctx.documentPath, before);
        writeFile(ctx.kernelStatusPath, "");
        fake = FakeStore{};
        // Every case but the last starts with the record in force in the store.
        fake.stored = c.heldNone ? std::nullopt : std::optional(inForce);
        fake.onAdd = c.onAdd;
        fake.nextAdds = c.adds;
        fake.reason = reason;
        // Every remove fails, so a store that held nothing keeps the new record.
        fake.removeResult = -1;
        // Each case gives -20: the common failure text, then what was left, then the hint.
        EXPECT_EQ(setStatus(kId, 0), Outcome(-20, failed + c.left + fix));
        // A kernel file the case removed is compared as "(none)".
        EXPECT_EQ(vrex::testing::fileExists(ctx.kernelStatusPath) ? kernel() : "(none)", c.kernel);
        EXPECT_EQ(bytesOf(fake.stored), bytesOf(c.stored));
    }
}

TEST_F(StatusOps, ConcurrentProcessesLoseNoChange) {
    constexpr int kProcesses = 6;
    constexpr int kIdsEach = 8;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Silence the children's store lines.
            if (freopen("/dev/null", "w", stdout) == nullptr)
                ::_exit(125);
            int failures = 0;
            for (int i = 0; i < kIdsEach; ++i) {
                // 62 'c's plus the process and loop digits make 64 hex digits, unique across all
                // children since p and i are single digits.
                std::string id = std::string(62, 'c') + std::to_string(p) + std::to_string(i);
                // Counts failed sets; the exit status carries the count, so any failure shows in
                // the parent.
                failures += runSetStatus(ctx, id.c_str(), 2, &addon) != 0;
            }
            _exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every id got its entry, so no process's save dropped another's change.
    EXPECT_EQ(entries(), static_cast<size_t>(kProcesses * kIdsEach));
}
