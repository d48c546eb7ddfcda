// The rule operations below the exported functions, on temporary files with
// a fake interpreter and a fake plugin manager: entry checks, what is
// written and called for each change, failures and the pending deployment.
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "interpreter_fake.h"
#include "zorva_scene_document/rule_lists.h"
#include "operations/rule_operation.h"
#include "test_util.h"
#include "zorva_scene_document/document_file.h"

using namespace zorva::scene;
using vrex::testing::CaptureOutput;
using vrex::testing::fileExists;
using vrex::testing::readFile;
using vrex::testing::TempDir;
using vrex::testing::writeFile;

namespace {

// The plugin manager's merge function, recorded; fails with `mergeResult`.
std::vector<std::string> merges;
// The value fakeMerge returns; SetUp resets it to 0.
int mergeResult = 0;
// When set, the symbol lookup finds no merge function, as if the library lacked it.
bool mergeMissing = false;
// Only its address is used, as the non-null handle that the fake open returns.
int mergeHandle;
// Records each merge as the scene name and the policy path, separated by a space.
int fakeMerge(const char *scene, const char *path) {
    merges.push_back(std::string(scene) + " " + path);
    return mergeResult;
}

class RuleOperations : public ::testing::Test {
protected:
    // Resets the merge fakes, then points every path of the context into a fresh temporary
    // directory.
    void SetUp() override {
        merges.clear();
        mergeResult = 0;
        mergeMissing = false;
        // The hooks have the shapes of dlopen, dlsym, dlclose and dlerror; the product info file
        // is not created here.
        loader_ = PluginManagerLoader{
            dir_.file("productinfo"),
            dir_.path(),
            [](const char *, int) -> void * { return &mergeHandle; },
            [](void *, const char *name) -> void * {
                // Only the merge function's name resolves, to fakeMerge, unless mergeMissing is
                // set.
                return mergeMissing || std::string(name) != kPluginManagerMerge ? nullptr
                                                                                : reinterpret_cast<void *>(&fakeMerge);
            },
            [](void *) { return 0; },
            []() -> const char * { return nullptr; },
        };
        ctx_.documentPath = dir_.file("scene/zorva_container.json");
        ctx_.documentLockPath = dir_.file("run/zorva-scene-document.lock");
        ctx_.policyPath = dir_.file("policy/zorva_container.policy");
        // Same naming as in the sandbox test: the policy path plus ".pending".
        ctx_.pendingMarkPath = ctx_.policyPath + ".pending";
        ctx_.kernelPolicyStatusPath = dir_.file("status");
        ctx_.sceneName = "zorva_container";
        // The fake records each interpreter call and fails whichever ones a test names.
        ctx_.interpreter = &fake_.table();
        ctx_.pluginManager = &loader_;
        // The caller check compares against this, so returning the daemon path passes it.
        ctx_.callerExecutable = [] { return std::string("/usr/sbin/zorva-daemon"); };
        ::mkdir(dir_.file("scene").c_str(), 0755);
        writeFile(ctx_.documentPath, readFile(VREX_DEFAULT_SCENE_DOCUMENT));
        // Kernel status "0" makes full deployments call compileInitPolicy.
        writeFile(ctx_.kernelPolicyStatusPath, "0\n");
    }

    // Defaults are mode 0, which selects the first file-control list, and a valid addon; tests
    // pass null or other addons to reach the kind check.
    int32_t addFile(const char *path, uint32_t mode = 0, const zorva_scene_addon_info *addon = &kAddon) {
        return runPathRule(ctx_, RuleAction::Add, path, &filectlListForMode, mode, addon);
    }
    int32_t removeFile(const char *path, uint32_t mode = 0) {
        return runPathRule(ctx_, RuleAction::Remove, path, &filectlListForMode, mode, &kAddon);
    }
    // Net rules have no mode, so 0 is passed.
    int32_t addNet(const char *path) { return runPathRule(ctx_, RuleAction::Add, path, &netctlList, 0, &kAddon); }

    std::vector<std::string> list(const char *name) {
        // Loads the saved document and returns the named list; the name must exist.
        Policy p = loadPolicy(ctx_.documentPath).value();
        return *findVariable(p, name).value()->value.stringList();
    }
    bool pending() const { return fileExists(ctx_.pendingMarkPath); }

    // Runs `op` and expects exactly this output and these interpreter calls.
    template <typename Op>
    void expectRun(Op op, int32_t code, const std::string &out, const std::vector<std::string> &calls) {
        // Clears earlier calls so that only op's calls are compared; output is captured only while
        // op runs.
        fake_.clearCalls();
        CaptureOutput capture;
        EXPECT_EQ(op(), code);
        EXPECT_EQ(capture.out(), out);
        EXPECT_EQ(fake_.calls(), calls);
    }

    // The scene name and kind 0, a kind every operation here accepts.
    static constexpr zorva_scene_addon_info kAddon{"zorva_container", 0};
    TempDir dir_;
    InterpreterFake fake_;
    PluginManagerLoader loader_{};
    RuleContext ctx_;
};

}  // namespace

TEST_F(RuleOperations, EntryChecksComeInOrderAndTouchNothing) {
    const std::string before = readFile(ctx_.documentPath);
    // Kinds 3 and -1 both lie outside the accepted kinds.
    const zorva_scene_addon_info badKind{"x", 3}, negativeKind{"x", -1};
    struct Case {
        std::function<int32_t()> op;
        int32_t code;
        std::string line;
    };
    // Runs as another executable, with every other argument bad too: a null path, mode 7 and a
    // null addon.
    auto notDaemon = [this](const char *path) {
        RuleContext other = ctx_;
        other.callerExecutable = [] { return std::string("/usr/sbin/zorva-daemon2"); };
        return runPathRule(other, RuleAction::Add, path, &filectlListForMode, 7, nullptr);
    };
    // In each case every later argument is also invalid, so the printed line shows which check
    // runs first: caller, null path, path form, mode, addon kind, then whether the path is listed;
    // mode 1 names filectl_write_list.
    const std::vector<Case> cases = {
        {[&] { return notDaemon(nullptr); }, -4,
         "permission denied: caller /usr/sbin/zorva-daemon2 is not the zorva daemon\n"},
        {[&] { return addFile(nullptr, 7, nullptr); }, -1, "path is null\n"},
        {[&] { return addFile("rel", 7, nullptr); }, -1, "invalid path \"rel\": not absolute\n"},
        {[&] { return addFile("/ok", 3, nullptr); }, -1, "invalid file-control mode 3\n"},
        {[&] { return addFile("/ok", 4294967295u, nullptr); }, -1, "invalid file-control mode 4294967295\n"},
        {[&] { return addFile("/ok", 2, nullptr); }, -14, "invalid addon kind: addon info is null\n"},
        {[&] { return addFile("/ok", 2, &badKind); }, -14, "invalid addon kind: 3\n"},
        {[&] { return addFile("/ok", 2, &negativeKind); }, -14, "invalid addon kind: -1\n"},
        {[&] { return removeFile("/absent", 1); }, -3,
         "path \"/absent\" not found in container.filectl.filectl_write_list\n"},
    };
    for (const auto &c : cases) {
        CaptureOutput out;
        EXPECT_EQ(c.op(), c.code) << c.line;
        EXPECT_EQ(out.out(), c.line);
    }
    // No refusal writes the document, the policy text or the mark, and none calls the interpreter
    // or the merge.
    EXPECT_EQ(readFile(ctx_.documentPath), before);
    EXPECT_FALSE(fileExists(ctx_.policyPath));
    EXPECT_FALSE(pending());
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_TRUE(merges.empty());
}

TEST_F(RuleOperations, PathsMustBeAbsoluteNormalisedPrintableUtf8) {
    // Each refused path gets -1 and exactly one line containing its reason; "/" plus 4095 bytes is
    // 4096, one over the limit.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "not absolute"},
        {"etc/shadow", "not absolute"},
        {"/etc/../shadow", "\"..\" component"},
        {"/etc/./shadow", "\".\" component"},
        {"/etc//shadow", "empty component (\"//\")"},
        {"/etc/", "trailing \"/\""},
        {"/tab\there", "control character at byte 4"},
        {"/del\x7f", "control character at byte 4"},
        {"/c1\xc2\x85", "control character at byte 3"},
        {"/bad\xff", "not valid UTF-8 at byte 4"},
        {"/" + std::string(4095, 'a'), "invalid path: 4096 bytes, longer than 4095"},
    };
    for (const auto &[path, why] : refused) {
        CaptureOutput out;
        EXPECT_EQ(addFile(path.c_str()), -1) << path;
        const std::string line = out.out();
        EXPECT_NE(line.find(why), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    // The 4095-byte path is accepted. "/..." and "/.hidden" pass because only components that are
    // exactly "." or ".." are refused.
    const std::vector<std::string> accepted = {"/",
                                               "/" + std::string(4094, 'a'),
                                               "/etc/shadow",
                                               "/a b/\"c\"",
                                               "/\xe6\x96\x87\xe4\xbb\xb6",
                                               "/...",
                                               "/.hidden",
                                               "/a\xe2\x80\xa8z"};
    for (const auto &path : accepted)
        EXPECT_EQ(addFile(path.c_str()), 0) << path;
    EXPECT_EQ(list(kRuleLists[0]), accepted);  // in the order of adding
}

TEST_F(RuleOperations, FirstChangeDeploysEverythingThenOnlyChangedSections) {
    // Merges are recorded as the scene name and the policy path.
    const std::string merge = "zorva_container " + ctx_.policyPath;
    // The first change is a full deployment: only compileInitPolicy, plus one merge.
    expectRun([&] { return addFile("/etc/shadow"); }, 0, "", {"compileInitPolicy"});
    EXPECT_EQ(merges, std::vector<std::string>{merge});
    // The policy file is exactly the text generated from the saved document.
    EXPECT_EQ(readFile(ctx_.policyPath), generatePolicyText(loadPolicy(ctx_.documentPath).value()).value().text);
    EXPECT_FALSE(pending());

    // The section text compiled is the one now in the file.
    auto expectSectionChange = [&](const std::function<int32_t()> &op, size_t index, const std::string &name) {
        // Each later change prints its section and compiles that section's text as it now stands
        // in the file, then sends it.
        fake_.clearCalls();
        CaptureOutput out;
        EXPECT_EQ(op(), 0);
        EXPECT_EQ(out.out(), "change section: " + name + "\n");
        auto text = parsePolicyText(readFile(ctx_.policyPath));
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"compileSectionPolicy " + name + " " +
                                                               std::string(text.value().sectionText(index)),
                                                           "sendPolicy"}));
    };
    // In the generated text, section 3 is netctl and section 2 is filectl.
    expectSectionChange([&] { return addNet("/usr/bin/curl"); }, 3, "container.netctl");
    expectSectionChange([&] { return removeFile("/etc/shadow"); }, 2, "container.filectl");
    EXPECT_TRUE(list(kRuleLists[0]).empty());
    // One merge for each of the three operations.
    EXPECT_EQ(merges.size(), 3u);
}

TEST_F(RuleOperations, RepeatedAddWritesAndCallsNothing) {
    ASSERT_EQ(addFile("/a", 2), 0);
    struct stat docBefore {
    }, textBefore{};
    ::stat(ctx_.documentPath.c_str(), &docBefore);
    ::stat(ctx_.policyPath.c_str(), &textBefore);
    // Cleared so that the check covers only the repeated add.
    merges.clear();
    expectRun([&] { return addFile("/a", 2); }, 0, "", {});
    struct stat docAfter {
    }, textAfter{};
    ::stat(ctx_.documentPath.c_str(), &docAfter);
    ::stat(ctx_.policyPath.c_str(), &textAfter);
    EXPECT_EQ(docAfter.st_ino, docBefore.st_ino);  // not even rewritten
    EXPECT_EQ(textAfter.st_ino, textBefore.st_ino);
    EXPECT_TRUE(merges.empty());
    // The path is listed once.
    EXPECT_EQ(list(kRuleLists[2]), std::vector<std::string>{"/a"});
}

TEST_F(RuleOperations, RemoveTakesEveryCopyOfAPathOut) {
    // Fills the document's first empty list with /a twice and /b between them.
    std::string doc = readFile(ctx_.documentPath);
    // 11 is the length of the searched text.
    doc.replace(doc.find("\"value\": []"), 11, "\"value\": [\"/a\", \"/b\", \"/a\"]");
    writeFile(ctx_.documentPath, doc);
    // A single remove takes out both copies.
    EXPECT_EQ(removeFile("/a"), 0);
    EXPECT_EQ(list(kRuleLists[0]), std::vector<std::string>{"/b"});
}

TEST_F(RuleOperations, KernelRunningAPolicyDeploysInsteadOfCompilingAnew) {
    // Status "1" means the kernel already runs a policy.
    writeFile(ctx_.kernelPolicyStatusPath, "1\n");
    expectRun([&] { return addFile("/a"); }, 0, "", {"deployPolicy"});
}

TEST_F(RuleOperations, DynamicModuleChangesItsListInPlaceOnce) {
    std::string doc = readFile(ctx_.documentPath);
    // 18 is the length of the searched text, so the flag is added after the type and the rest of
    // the module is kept.
    doc.replace(doc.find("\"type\": \"filectl\","), 18, "\"type\": \"filectl\", \"enable_dyn_changed\": true,");
    writeFile(ctx_.documentPath, doc);
    ASSERT_EQ(addFile("/a"), 0);  // first: a full deployment

    // The first add's save drops the flag, so the document is written again from the local copy,
    // which keeps the flag and lists /a as that add left it.
    writeFile(ctx_.documentPath, doc.replace(doc.find("\"value\": []"), 11, "\"value\": [\"/a\"]"));
    // The whole new list, in order, goes to modifyDynamicVariable, and no section is compiled.
    expectRun([&] { return addFile("/b c"); }, 0, "change dyn_var: container.filectl.filectl_list\n",
              {"modifyDynamicVariable container.filectl.filectl_list [\"/a\", \"/b c\"] 3"});
    // The flag is not written back: the next change compiles the section.
    fake_.clearCalls();
    // The flag is gone from the saved document again, so this add is a section change: a compile
    // and then a send.
    EXPECT_EQ(addFile("/d"), 0);
    EXPECT_EQ(fake_.calls().size(), 2u);
    EXPECT_EQ(fake_.calls().back(), "sendPolicy");
}

TEST_F(RuleOperations, FailedDeploymentStaysPendingUntilTheNextOperationDeploysAll) {
    // The first add is the full deployment, so each failing add below is a section change or fails
    // at the merge.
    ASSERT_EQ(addFile("/first"), 0);
    struct Case {
        const char *failing;  // an interpreter function, or "merge"
        int32_t code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"compileSectionPolicy", -17,
         "change section: container.filectl\n"
         "failed to compile section policy: container.filectl, ret=5\n"},
        {"sendPolicy", -15, "change section: container.filectl\nfailed to send compiled section policy, ret=5\n"},
        {"merge", -100, "zorva2_scene_plugin_merge_policy failed, ret=5\n"},
        {"missing", -100,
         "dlopen_zorva2_scene_plugin_merge_policy failed: zorva2_scene_plugin_merge_policy not "
         "found\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A new path each time, so the document really changes and the failing step is reached.
        const std::string path = "/p" + std::to_string(n++);
        // Clears all interpreter failures before setting this case's; "merge" and "missing" are
        // steered by the two flags below.
        fake_.succeedAll();
        fake_.failWith(c.failing, 5);
        mergeResult = std::string(c.failing) == "merge" ? 5 : 0;
        mergeMissing = std::string(c.failing) == "missing";
        {
            CaptureOutput out;
            EXPECT_EQ(addFile(path.c_str()), c.code) << c.failing;
            EXPECT_EQ(out.out(), c.line);
        }
        // The failure leaves the mark, and the saved change stays.
        EXPECT_TRUE(pending()) << c.failing;
        EXPECT_EQ(list(kRuleLists[0]).back(), path);  // the document keeps the change
        // The next operation deploys everything, even one that changes nothing.
        mergeResult = 0;
        mergeMissing = false;
        fake_.succeedAll();
        // The repeat changes nothing, yet the mark makes it a full deployment.
        expectRun([&] { return addFile(path.c_str()); }, 0, "", {"compileInitPolicy"});
        EXPECT_FALSE(pending());
    }
    // A full deployment that fails stays pending too.
    fake_.failWith("sendPolicy", 9);
    // With no mark, /x is a section change whose send fails, which leaves the mark.
    ASSERT_EQ(addFile("/x"), -15);
    fake_.succeedAll();
    fake_.failWith("compileInitPolicy", 9);
    // The repeat is then a full deployment that fails too, with -13, and the mark stays.
    expectRun([&] { return addFile("/x"); }, -13, "init policy compile policy failed ret:9\n", {"compileInitPolicy"});
    EXPECT_TRUE(pending());
}

// The directory and the mark get their modes from the code: a caller's umask
// must not take away the bits others read them by (or add any).
TEST_F(RuleOperations, ThePolicyDirectoryAndThePendingMarkHaveTheirModesWhateverTheUmask) {
    // Sets the umask for this test and restores the old one when the scope ends.
    struct UmaskFor {
        mode_t old;
        explicit UmaskFor(mode_t mask) : old(::umask(mask)) {}
        ~UmaskFor() { ::umask(old); }
    } tight(0277);
    // Umask 0277 would strip the owner's write bit and all group and other bits from any mode left
    // to it; the failing compile keeps the mark to examine.
    fake_.failWith("compileInitPolicy", 5);  // the mark stays
    int32_t code;
    std::string printed;
    {
        CaptureOutput out;
        code = addFile("/p");
        printed = out.out();
    }
    ASSERT_EQ(code, -13) << printed;
    ASSERT_TRUE(pending());
    auto modeOf = [](const std::string &path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Only the permission, setuid, setgid and sticky bits are compared.
        return st.st_mode & 07777;
    };
    // 0755 and 0644: readable by everyone, writable only by the owner.
    EXPECT_EQ(modeOf(dir_.file("policy")), 0755u);
    EXPECT_EQ(modeOf(ctx_.pendingMarkPath), 0644u);
}

TEST_F(RuleOperations, AMarkLeftByAKilledProcessMeansAFullDeployment) {
    ASSERT_EQ(addFile("/a"), 0);
    // A mark left behind, as by a killed process.
    writeFile(ctx_.pendingMarkPath, "");
    // Without the mark this remove would be a section change; with it, the deployment is full.
    expectRun([&] { return removeFile("/a"); }, 0, "", {"compileInitPolicy"});
    EXPECT_FALSE(pending());
    // An old text that is not ours is no basis for a change either.
    writeFile(ctx_.policyPath, "hand-written policy\n");
    // A text that does not parse as generated policy forces compileInitPolicy.
    expectRun([&] { return addFile("/b"); }, 0, "", {"compileInitPolicy"});
}

TEST_F(RuleOperations, BadDocumentsAndUnwritablePolicyFileGiveTheirCodes) {
    const std::string shipped = readFile(ctx_.documentPath);
    // Replaces only the first occurrence in the shipped document.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string d = shipped;
        return d.replace(d.find(from), from.size(), to);
    };
    struct Case {
        std::string document;
        int32_t code;
        std::string line;
    };
    // A uid list gives -100, a renamed module -3 and a module type containing "." gives -5 at text
    // generation; the last document is cut-short JSON, whose line is not compared, only counted.
    const std::vector<Case> cases = {
        {replaced("\"name\": \"filectl_list\",\n                  \"value\": {\n                    \"type\": \"path\"",
                  "\"name\": \"filectl_list\",\n \"value\": {\"type\": \"uid\""),
         -100, "when updating str list data: variable container.filectl.filectl_list is not a string list\n"},
        {replaced("\"type\": \"filectl\"", "\"type\": \"filecontrol\""), -3,
         "when updating str list data: variable name not found\n"},
        {replaced("\"type\": \"netctl\"", "\"type\": \"net.ctl\""), -5,
         "failed to generate the policy text: module type \"net.ctl\" is not a name ([A-Za-z0-9_-], at most 255 "
         "bytes)\n"},
        {"{\"scene\": \"x\"", 1, ""},
    };
    for (const auto &c : cases) {
        writeFile(ctx_.documentPath, c.document);
        CaptureOutput out;
        EXPECT_EQ(addFile("/a"), c.code) << c.line;
        const std::string line = out.out();
        if (!c.line.empty()) {
            EXPECT_EQ(line, c.line);
        }
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        // Nothing is written: the document is unchanged, and there is no policy text and no mark.
        EXPECT_EQ(readFile(ctx_.documentPath), c.document);
        EXPECT_FALSE(fileExists(ctx_.policyPath));
        EXPECT_FALSE(pending());
    }
    // No bad document reaches the interpreter.
    EXPECT_TRUE(fake_.calls().empty());

    writeFile(ctx_.documentPath, shipped);
    ASSERT_EQ(::mkdir(dir_.file("policy").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(ctx_.policyPath.c_str(), 0755), 0);  // a directory where the text goes
    // The directory in the policy file's place is not empty.
    writeFile(ctx_.policyPath + "/keep", "");
    CaptureOutput out;
    // Writing the text fails with -6, and the mark remains.
    EXPECT_EQ(addFile("/a"), -6);
    EXPECT_EQ(out.out().rfind("failed to write the policy file " + ctx_.policyPath + ": ", 0), 0u) << out.out();
    EXPECT_TRUE(pending());
}

// A document just under the size the loader accepts, and one long path more:
// the add is refused before anything is written (the saved document could
// never be read again, and every later call would fail), and the document
// stays usable, for a remove too.
TEST_F(RuleOperations, AnAddThatWouldOutgrowTheLoaderIsRefusedBeforeAnythingIsWritten) {
    Policy policy = loadPolicy(ctx_.documentPath).value();
    std::vector<std::string> &paths =
        *findVariable(policy, "container.filectl.filectl_list").value()->value.stringList();
    // Paths of one length, so that each adds the same number of bytes.
    auto filler = [](size_t i) {
        std::string number = std::to_string(i);
        // Always 1001 bytes long; for i = 12, "/" plus 998 'f' plus "12".
        return "/" + std::string(1000 - number.size(), 'f') + number;
    };
    paths.push_back(filler(0));
    // Size with one filler path; the second path gives the bytes that each further path adds.
    const size_t one = documentText(ctx_.documentPath, policy).value().size();
    paths.push_back(filler(1));
    const size_t each = documentText(ctx_.documentPath, policy).value().size() - one;
    // Adds paths while the estimated size stays at least 100 bytes under the limit.
    for (size_t i = 2; one + i * each <= kMaxDocumentBytes - 100; ++i)
        paths.push_back(filler(i));
    ASSERT_TRUE(savePolicy(ctx_.documentPath, policy).ok());
    const std::string before = readFile(ctx_.documentPath);
    ASSERT_LE(before.size(), kMaxDocumentBytes);
    // The saved document is under the limit by less than 4096 bytes, so the 4095-byte path,
    // together with its quoting, takes it past.
    ASSERT_GT(before.size() + 4096, kMaxDocumentBytes);

    const std::string longPath = "/" + std::string(4094, 'x');
    CaptureOutput out;
    // The refusal returns 1 and prints one line.
    EXPECT_EQ(addFile(longPath.c_str()), 1);
    const std::string line = out.out();
    EXPECT_EQ(line.rfind("refusing to save " + ctx_.documentPath + ": the document would be ", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_TRUE(readFile(ctx_.documentPath) == before);
    EXPECT_FALSE(pending());
    EXPECT_FALSE(fileExists(ctx_.policyPath));
    EXPECT_TRUE(fake_.calls().empty());
    // The document can still be changed: removing a filler path succeeds.
    EXPECT_EQ(removeFile(filler(0).c_str()), 0);
}
