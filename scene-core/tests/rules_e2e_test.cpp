// End to end, inside the test sandbox: the driver installed as
// /usr/sbin/zorva-daemon calls the rule exports of the built library, which
// writes the real document and policy file, loads the plugin manager
// stand-in from the installed library directory and calls the interpreter
// stand-in. Both stand-ins append their calls to one log, in order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "scene_e2e_util.h"
#include "system_paths.h"
#include "test_util.h"
#include "zorva_scene_document/policy_text.h"

namespace fs = std::filesystem;
using namespace vrex::testing;

namespace {

// The pending mark is this directory's policy path plus ".pending"; every failure case below
// leaves it behind, and every successful operation removes it.
const std::string kPolicyDir = "/etc/zorva-scene/policy";
const std::string kPolicy = kPolicyDir + "/zorva_container.policy";
const std::string kMark = kPolicy + ".pending";
// The tests write "0" or "1" here; with "1" a full deployment calls deployPolicy instead of
// compileInitPolicy, as the first test shows.
const std::string kKernelStatus = "/sys/kernel/security/vrex/status";
const std::string kProductInfo = "/etc/.productinfo";
// SetUp copies the test plugin manager library to this path; the product info test moves it to
// another directory.
const std::string kPluginMgr = std::string(VREX_PLUGINMGR_INSTALL_DIR) + "/libzorva_scene_pluginmgr.so.0";
// The plugin manager's log line for a merge is the scene name, the policy path and then the policy
// file's size in bytes, which mergeCall appends.
const std::string kMergeCall = "zorva2_scene_plugin_merge_policy zorva_container " + kPolicy + " ";

// The interpreter stand-in's record of a compileSectionPolicy call.
std::string sectionCall(const std::string &name, std::string text) {
    std::string escapedText;
    // Escapes each newline as a backslash and n, and each backslash as two backslashes, so a
    // multi-line section text stays on one log line; for example the text a, newline, b is logged
    // as a, backslash, n, b.
    for (char c : text)
        escapedText += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "compileSectionPolicy " + name + " " + escapedText;
}

zorva::scene::PolicyText policyFile() {
    // Parses the policy file as the library wrote it, so tests can reach sections and variables by
    // index; a parse failure is reported with its whole error chain.
    auto text = zorva::scene::parsePolicyText(readFile(kPolicy));
    EXPECT_TRUE(text.ok()) << text.error().chain();
    return text.value();
}

class RulesE2E : public ::testing::Test {
protected:
    // Each test starts from this state, and so does each case of the looping tests, which call
    // SetUp again.
    void SetUp() override {
        // Every later step removes or overwrites system paths, so the sandbox check comes first.
        VREX_REQUIRE_SANDBOX();
        scene_e2e::installDaemonAndDocument();
        // With no policy directory there is no old policy text, so the first operation of every
        // test is a full deployment.
        fs::remove_all(kPolicyDir);
        // Without a product info file, the plugin manager comes from the install directory.
        fs::remove(kProductInfo);
        fs::create_directories(VREX_PLUGINMGR_INSTALL_DIR);
        // overwrite_existing lets SetUp run again inside one test, as the looping tests do.
        fs::copy_file(envOrEmpty("VREX_TEST_PLUGINMGR_LIBRARY"), kPluginMgr, fs::copy_options::overwrite_existing);
        // Status "0" makes a full deployment call compileInitPolicy.
        writeFile(kKernelStatus, "0\n");
        log_ = std::string(envOrEmpty("VREX_SANDBOX_SCRATCH")) + "/calls.log";
        // An empty log makes the first calls() return only this test's entries.
        writeFile(log_, "");
    }

    ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        // The process runs under the daemon path, the caller the library accepts;
        // BadInputChangesNothing shows that a copy under another name is refused.
        args.insert(args.begin(), kDaemonPath);
        env.push_back(scene_e2e::libraryEnv(false)[0]);
        // Both log variables name the same file, so interpreter and plugin manager calls
        // interleave there in the order they happened.
        env.push_back("VREX_TEST_INTERPRETER_LOG=" + log_);
        env.push_back("VREX_TEST_PLUGINMGR_LOG=" + log_);
        return runProcess(args, "", env);
    }

    // The calls logged since the last look.
    std::vector<std::string> calls() {
        // Splits the log on newlines; any text after the last newline is dropped.
        std::vector<std::string> lines;
        std::string text = readFile(log_);
        for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        // Emptying the log means the next look sees only calls made after this one.
        writeFile(log_, "");
        return lines;
    }

    // Evaluated after the operation, so the expected size is that of the final policy file; a
    // merge logged with any other size does not match.
    std::string mergeCall() { return kMergeCall + std::to_string(fs::file_size(kPolicy)); }

    // The document with enable_dyn_changed set on the filectl module.
    void makeFilectlDynamic() {
        std::string doc = readFile(kSceneDocumentPath);
        // 18 is the length of the searched text, so that text is replaced by itself plus the flag
        // and the rest of the module is kept.
        doc.replace(doc.find("\"type\": \"filectl\","), 18, "\"type\": \"filectl\", \"enable_dyn_changed\": true,");
        writeFile(kSceneDocumentPath, doc);
    }

    // The call log in the sandbox scratch directory, shared by both loggers.
    std::string log_;
};

}  // namespace

TEST_F(RulesE2E, FirstDeploymentIsWholeAndTheStatusFileChoosesItsCall) {
    EXPECT_EQ(run({"add-file", "/etc/shadow", "0"}).out, "result: 0\n");
    // A first deployment is the merge and then compileInitPolicy, with no section calls, and
    // success leaves no mark.
    EXPECT_EQ(calls(), (std::vector<std::string>{mergeCall(), "compileInitPolicy"}));
    EXPECT_FALSE(fileExists(kMark));
    // Section 2 of the text is filectl; mode 0 paths go to its first variable.
    EXPECT_EQ(policyFile().model.sections[2].variables[0].value.stringList()->front(), "/etc/shadow");

    // Removing the policy text forces another full deployment; with status "1" that deployment
    // calls deployPolicy.
    fs::remove_all(kPolicyDir);
    writeFile(kKernelStatus, "1\n");
    EXPECT_EQ(run({"add-net", "/usr/bin/curl"}).out, "result: 0\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{mergeCall(), "deployPolicy"}));
}

TEST_F(RulesE2E, SectionChangeThenDynamicVariableChange) {
    // The first add is the full deployment; its calls are discarded so that later checks see only
    // the section change.
    ASSERT_EQ(run({"add-file", "/a", "0"}).out, "result: 0\n");
    calls();
    // With a policy text in place, a netctl change compiles only section 3, as it now stands in
    // the file, and then sends it.
    EXPECT_EQ(run({"add-net", "/bin/nc"}).out, "change section: container.netctl\nresult: 0\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           mergeCall(), sectionCall("container.netctl", std::string(policyFile().sectionText(3))),
                           "sendPolicy"}));
    // Once filectl carries the flag, its change goes after the merge to modifyDynamicVariable with
    // the whole new list, and no section is compiled.
    makeFilectlDynamic();
    EXPECT_EQ(run({"add-file", "/b \"c\"", "0"}).out, "change dyn_var: container.filectl.filectl_list\nresult: 0\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           mergeCall(),
                           "modifyDynamicVariable container.filectl.filectl_list [\"/a\", \"/b \\\\\"c\\\\\"\"] 3"}));
    // The flag is not written back: the next change compiles the section.
    EXPECT_EQ(run({"remove-file", "/a", "0"}).out, "change section: container.filectl\nresult: 0\n");
    // The merge, compileSectionPolicy and sendPolicy.
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(RulesE2E, RepeatedAddCallsNothingAndAbsentRemoveIsNotFound) {
    // Mode 1 puts /a in one list; the repeat finds it already there.
    ASSERT_EQ(run({"add-file", "/a", "1"}).out, "result: 0\n");
    calls();
    const std::string doc = readFile(kSceneDocumentPath), text = readFile(kPolicy);
    EXPECT_EQ(run({"add-file", "/a", "1"}).out, "result: 0\n");
    // Mode 2 names filectl_unlink_list, where /a was never added, so the remove reports -3 with
    // that list's name.
    EXPECT_EQ(run({"remove-file", "/a", "2"}).out,
              "path \"/a\" not found in container.filectl.filectl_unlink_list\nresult: -3\n");
    // The net list is separate from the file lists, so /a is absent there as well.
    EXPECT_EQ(run({"remove-net", "/a"}).out, "path \"/a\" not found in container.netctl.netctl_list\nresult: -3\n");
    // None of these operations merges or deploys, and both files stay byte for byte the same.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(readFile(kSceneDocumentPath), doc);
    EXPECT_EQ(readFile(kPolicy), text);
}

TEST_F(RulesE2E, EachFailureGivesItsCodeAndLineAndTheNextOperationDeploysAll) {
    // One failure, set through the environment, with the kernel status that picks the call used
    // for full deployments.
    struct Case {
        std::string env;
        std::string status;
        bool first;    // on the first operation (a full deployment)
        bool dynamic;  // with enable_dyn_changed set
        std::string out;
    };
    const std::vector<Case> cases = {
        {"VREX_TEST_INTERPRETER_FAIL=compileInitPolicy=3", "0", true, false,
         "init policy compile policy failed ret:3\nresult: -13\n"},
        {"VREX_TEST_INTERPRETER_FAIL=deployPolicy=-3", "1", true, false, "deploy policy ret:-3\nresult: -10\n"},
        {"VREX_TEST_INTERPRETER_FAIL=compileSectionPolicy=3", "0", false, false,
         "change section: container.filectl\nfailed to compile section policy: container.filectl, ret=3\nresult: "
         "-17\n"},
        {"VREX_TEST_INTERPRETER_FAIL=sendPolicy=3", "0", false, false,
         "change section: container.filectl\nfailed to send compiled section policy, ret=3\nresult: -15\n"},
        {"VREX_TEST_INTERPRETER_FAIL=modifyDynamicVariable=3", "0", false, true,
         "change dyn_var: container.filectl.filectl_list\nfailed to modify dynamic variable "
         "container.filectl.filectl_list, ret=3\nresult: -16\n"},
        {"VREX_TEST_PLUGINMGR_FAIL=3", "0", false, false,
         "zorva2_scene_plugin_merge_policy failed, ret=3\nresult: -100\n"},
    };
    // Calling SetUp again gives each case no policy text, no mark and an empty log.
    for (const auto &c : cases) {
        SetUp();
        writeFile(kKernelStatus, c.status);
        // A successful add first leaves a policy text, so the failing add is a section or dynamic
        // change rather than a full one.
        if (!c.first) {
            ASSERT_EQ(run({"add-file", "/before", "0"}).out, "result: 0\n");
        }
        if (c.dynamic)
            makeFilectlDynamic();
        // The failing operation prints its line and code and leaves the mark.
        EXPECT_EQ(run({"add-file", "/x", "0"}, {c.env}).out, c.out) << c.env;
        EXPECT_TRUE(fileExists(kMark)) << c.env;
        // The repeat below changes nothing in the document, yet the mark makes it a full
        // deployment, with its call picked by the status.
        calls();
        // Repaired by the next operation, even one that changes nothing.
        EXPECT_EQ(run({"add-file", "/x", "0"}).out, "result: 0\n") << c.env;
        EXPECT_EQ(calls(),
                  (std::vector<std::string>{mergeCall(), c.status == "1" ? "deployPolicy" : "compileInitPolicy"}))
            << c.env;
        EXPECT_FALSE(fileExists(kMark));
    }
}

TEST_F(RulesE2E, KilledBetweenSaveAndDeploymentTheNextOperationDeploysAll) {
    // Each entry kills the process at one call; the flag asks for an earlier add, because section
    // calls happen only once a policy text exists.
    const std::vector<std::pair<std::string, bool>> killers = {
        {"VREX_TEST_PLUGINMGR_KILL=1", false},
        {"VREX_TEST_INTERPRETER_KILL=compileInitPolicy", false},
        {"VREX_TEST_INTERPRETER_KILL=compileSectionPolicy", true},
        {"VREX_TEST_INTERPRETER_KILL=sendPolicy", true},
    };
    for (const auto &[killer, afterFirst] : killers) {
        SetUp();
        if (afterFirst) {
            ASSERT_EQ(run({"add-net", "/before"}).out, "result: 0\n");
        }
        // The document is saved before deployment starts, so it already holds the path when the
        // process dies.
        auto killed = run({"add-net", "/usr/bin/wget"}, {killer});
        EXPECT_EQ(killed.signal, SIGKILL) << killer;
        EXPECT_NE(readFile(kSceneDocumentPath).find("/usr/bin/wget"), std::string::npos) << killer;
        calls();
        // The mark left by the killed process turns this repeat, which changes nothing, into a
        // full deployment.
        EXPECT_EQ(run({"add-net", "/usr/bin/wget"}).out, "result: 0\n") << killer;
        EXPECT_EQ(calls(), (std::vector<std::string>{mergeCall(), "compileInitPolicy"})) << killer;
        EXPECT_FALSE(fileExists(kMark));
    }
}

TEST_F(RulesE2E, HostilePathsCannotInjectARule) {
    // Paths holding quotes, brackets, backslashes, escapes, rule keywords and what looks like a
    // section end; each must become a plain list entry.
    const std::vector<std::string> hostile = {
        "/x\", \"/y",
        "/x\"] object=\"*\" permission=[]",
        "/a b/\\\"/c\\",
        "/end \"container.filectl\"",
        "/  rule operation=\"allow\" user=\"*\" subject=\"*\" object=\"*\" object_type=\"path\" permission=[] "
        "func=\"\" eval_func=\"\"",
        "/#, ], [, =, \\x41, \\u2028",
        "/line\xe2\x80\xa8separator",
    };
    // ends_with is used because every add after the first prints a change section line before the
    // result.
    for (const auto &path : hostile)
        ASSERT_TRUE(run({"add-file", path, "0"}).out.ends_with("result: 0\n")) << path;
    // hostile[1] also goes into the net list, a section change of its own.
    ASSERT_EQ(run({"add-net", hostile[1]}).out, "change section: container.netctl\nresult: 0\n");
    zorva::scene::PolicyText text = policyFile();
    // The shipped document run through the same generator gives the rules that each section must
    // still have.
    auto shipped =
        zorva::scene::generatePolicyText(zorva::scene::parsePolicy(readFile(VREX_DEFAULT_SCENE_DOCUMENT)).value());
    ASSERT_TRUE(shipped.ok());
    ASSERT_EQ(text.model.sections.size(), shipped.value().model.sections.size());
    for (size_t i = 0; i < text.model.sections.size(); ++i)
        EXPECT_EQ(text.model.sections[i].rules, shipped.value().model.sections[i].rules) << i;
    // The filectl list holds every path byte for byte, in the order added.
    EXPECT_EQ(*text.model.sections[2].variables[0].value.stringList(), hostile);
    EXPECT_EQ(*text.model.sections[3].variables[0].value.stringList(), std::vector<std::string>{hostile[1]});
    const std::string file = readFile(kPolicy);
    // An equal newline count means no path added a line to the text.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'),
              std::count(shipped.value().text.begin(), shipped.value().text.end(), '\n'));
}

TEST_F(RulesE2E, SixProcessesAddingAtOnceLoseNothing) {
    std::vector<std::future<ProcessResult>> runs;
    std::vector<std::string> paths;
    // Six distinct paths, each added with mode 1 by its own process, all at once.
    for (int i = 0; i < 6; ++i) {
        paths.push_back("/srv/container-" + std::to_string(i));
        runs.push_back(std::async(std::launch::async, [this, path = paths.back()] {
            return run({"add-file", path, "1"});
        }));
    }
    for (auto &r : runs) {
        ProcessResult result = r.get();
        EXPECT_TRUE(result.out.ends_with("result: 0\n")) << result.out << result.err;
    }
    auto doc = zorva::scene::parsePolicy(readFile(kSceneDocumentPath));
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> listed =
        *findVariable(doc.value(), "container.filectl.filectl_write_list").value()->value.stringList();
    // The order depends on scheduling, so both lists are sorted before comparing.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, paths);
    // Section 2's second variable is the mode 1 list in the text; matching the document shows the
    // last text written includes every add.
    std::vector<std::string> inText = *policyFile().model.sections[2].variables[1].value.stringList();
    std::sort(inText.begin(), inText.end());
    EXPECT_EQ(inText, paths);
    EXPECT_FALSE(fileExists(kMark));
}

TEST_F(RulesE2E, BadInputChangesNothing) {
    // A first add creates both files, so the checks at the end can show that they stay unchanged.
    ASSERT_EQ(run({"add-file", "/a", "0"}).out, "result: 0\n");
    calls();
    const std::string doc = readFile(kSceneDocumentPath), text = readFile(kPolicy);
    // Each bad argument is refused with its own line: -1 for the path and the mode, -14 for the
    // addon kind. Going by the expected line, "-" reaches the library as a null path; "/" plus
    // 4095 bytes is 4096, one over the limit.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"add-file", "-", "0"}, "path is null\nresult: -1\n"},
        {{"add-file", "", "0"}, "invalid path \"\": not absolute\nresult: -1\n"},
        {{"add-net", "bin/sh"}, "invalid path \"bin/sh\": not absolute\nresult: -1\n"},
        {{"remove-file", "/a/../etc", "0"}, "invalid path \"/a/../etc\": \"..\" component\nresult: -1\n"},
        {{"add-file", "//etc", "0"}, "invalid path \"//etc\": empty component (\"//\")\nresult: -1\n"},
        {{"add-file", "/etc/", "1"}, "invalid path \"/etc/\": trailing \"/\"\nresult: -1\n"},
        {{"add-file", "/" + std::string(4095, 'x'), "0"}, "invalid path: 4096 bytes, longer than 4095\nresult: -1\n"},
        {{"add-file", "/bad\xc3", "0"}, "invalid path \"/bad\\xc3\": not valid UTF-8 at byte 4\nresult: -1\n"},
        {{"add-net", "/new\nline"}, "invalid path \"/new\\nline\": control character at byte 4\nresult: -1\n"},
        {{"add-file", "/a", "3"}, "invalid file-control mode 3\nresult: -1\n"},
        {{"remove-file", "/a", "4294967295"}, "invalid file-control mode 4294967295\nresult: -1\n"},
        {{"--null-addon", "add-file", "/b", "0"}, "invalid addon kind: addon info is null\nresult: -14\n"},
        {{"--kind", "3", "remove-net", "/b"}, "invalid addon kind: 3\nresult: -14\n"},
    };
    for (const auto &[args, out] : cases)
        EXPECT_EQ(run(args).out, out);
    // A copy of the daemon under another name fails the caller check with -4.
    fs::copy_file(kDaemonPath, "/usr/sbin/zorva-daemon.old", fs::copy_options::overwrite_existing);
    EXPECT_EQ(runProcess({"/usr/sbin/zorva-daemon.old", "add-file", "/b", "0"}, "", scene_e2e::libraryEnv(false)).out,
              "permission denied: caller /usr/sbin/zorva-daemon.old is not the zorva daemon\nresult: -4\n");
    // No refusal merges or deploys, and neither file changes.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(readFile(kSceneDocumentPath), doc);
    EXPECT_EQ(readFile(kPolicy), text);
}

TEST_F(RulesE2E, BadDocumentsChangeNothing) {
    const std::string shipped = readFile(kSceneDocumentPath);
    // Replaces only the first occurrence in the shipped document.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string d = shipped;
        return d.replace(d.find(from), from.size(), to);
    };
    std::string huge = shipped;
    // Pads the document before its last brace with a 50 MiB string (50 << 20 bytes), past the
    // 33554432-byte limit in the expected line.
    huge.insert(huge.rfind('}'), ", \"pad\": \"" + std::string(50u << 20, 'x') + "\"");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {replaced("\"type\": \"path\"", "\"type\": \"container\""), "result: 1\n"},  // no variant matches
        {replaced("\"type\": \"path\",\n                    \"value\": []",
                  "\"type\": \"uid\",\n                    \"value\": []"),
         "when updating str list data: variable container.filectl.filectl_list is not a string list\nresult: -100\n"},
        {replaced("\"type\": \"filectl\"", "\"type\": \"files\""),
         "when updating str list data: variable name not found\nresult: -3\n"},
        {huge, "failed to read " + kSceneDocumentPath + ": larger than 33554432 bytes\nresult: 1\n"},
        {"{\"scene\": [", "result: 1\n"},
    };
    for (const auto &[document, out] : cases) {
        writeFile(kSceneDocumentPath, document);
        // The same add runs each time; only the document differs.
        ProcessResult r = run({"add-file", "/a", "0"});
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;  // its line and the result
        EXPECT_TRUE(r.out.ends_with(out)) << r.out;
        EXPECT_EQ(readFile(kSceneDocumentPath), document);
        // No policy directory exists, so no case gets as far as writing the policy text.
        EXPECT_FALSE(fs::exists(kPolicyDir));
    }
    // With netctl renamed, add-net cannot find its list and reports -3.
    writeFile(kSceneDocumentPath, replaced("\"type\": \"netctl\"", "\"type\": \"network\""));
    EXPECT_EQ(run({"add-net", "/bin/nc"}).out, "when updating str list data: variable name not found\nresult: -3\n");
    EXPECT_TRUE(calls().empty());
}

TEST_F(RulesE2E, ProductInfoSelectsOnlyADirectoryNoUserCanChange) {
    const std::string chosen = "/usr/lib/zorva-test-pluginmgr";
    // Root owns the directory and only the owner can write it, the case the loader accepts; the
    // steps below break one condition at a time.
    fs::create_directories(chosen);
    fs::permissions(chosen, fs::perms(0755));
    // The library lives only here now, so a successful merge proves that the product info choice
    // was used.
    fs::rename(kPluginMgr, chosen + "/libzorva_scene_pluginmgr.so.0");
    // The NAME line shows that other keys are passed over; only SCENE_PLUGINMGR_LIBDIR picks the
    // directory.
    writeFile(kProductInfo, "NAME=\"Test OS\"\nSCENE_PLUGINMGR_LIBDIR=\"" + chosen + "\"\n");
    EXPECT_EQ(run({"add-file", "/a", "0"}).out, "result: 0\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{mergeCall(), "compileInitPolicy"}));

    const std::string refused =
        "dlopen_zorva2_scene_plugin_merge_policy failed: plugin manager directory \"" + chosen + "\" refused: ";
    // Group write alone is enough to refuse the directory.
    fs::permissions(chosen, fs::perms(0775));
    EXPECT_EQ(run({"add-file", "/b", "0"}).out, refused + "writable by group or others\nresult: -100\n");
    // With 0755 restored, ownership is the only fault left.
    fs::permissions(chosen, fs::perms(0755));
    ASSERT_EQ(::chown(chosen.c_str(), 1000, 1000), 0);
    EXPECT_EQ(run({"add-file", "/b", "0"}).out, refused + "owned by uid 1000, not by root\nresult: -100\n");
    // An unquoted relative value is refused as not absolute.
    writeFile(kProductInfo, "SCENE_PLUGINMGR_LIBDIR=usr/local/lib\n");
    EXPECT_EQ(run({"add-file", "/b", "0"}).out, "dlopen_zorva2_scene_plugin_merge_policy failed: plugin manager "
                                                "directory \"usr/local/lib\" refused: not absolute\nresult: -100\n");
    fs::remove(kProductInfo);
    // A FIFO as product info is refused as not a regular file.
    ASSERT_EQ(::mkfifo(kProductInfo.c_str(), 0600), 0);
    EXPECT_EQ(run({"add-file", "/b", "0"}).out, "dlopen_zorva2_scene_plugin_merge_policy failed: failed to read " +
                                                    kProductInfo + ": not a regular file\nresult: -100\n");
    EXPECT_TRUE(calls().empty());  // nothing merged, nothing deployed
    // Every refused add leaves the mark for a later full deployment.
    EXPECT_TRUE(fileExists(kMark));
}

TEST_F(RulesE2E, FilesThatAreNotRegularAreNotWaitedOn) {
    // A FIFO with no writer would block any reader, so each step here shows that the library
    // checks the file type instead of waiting.
    fs::remove(kKernelStatus);
    ASSERT_EQ(::mkfifo(kKernelStatus.c_str(), 0600), 0);  // counts as 0
    EXPECT_EQ(run({"add-file", "/a", "0"}).out, "result: 0\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{mergeCall(), "compileInitPolicy"}));
    fs::remove(kPolicy);
    ASSERT_EQ(::mkfifo(kPolicy.c_str(), 0600), 0);  // not ours: replaced, everything deployed
    EXPECT_EQ(run({"add-file", "/b", "0"}).out, "result: 0\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{mergeCall(), "compileInitPolicy"}));
    // The FIFO has been replaced by a regular file holding the new text.
    EXPECT_TRUE(fs::is_regular_file(kPolicy));
    // A FIFO document fails to read with result 1, like any other unreadable document.
    fs::remove(kSceneDocumentPath);
    ASSERT_EQ(::mkfifo(kSceneDocumentPath.c_str(), 0600), 0);
    EXPECT_EQ(run({"add-file", "/c", "0"}).out,
              "failed to read " + kSceneDocumentPath + ": not a regular file\nresult: 1\n");
}
