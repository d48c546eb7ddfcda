// The scene policy document: its JSON form, its failure messages, lookups and
// changes, and the file layer (size cap, crash-safe replacement).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "api/boundary.h"
#include "reference/json_reference.h"
#include "test_util.h"
#include "zorva_scene_document/document_file.h"
#include "zorva_scene_document/document_model.h"

using namespace zorva::scene;
using vrex::testing::readFile;
using vrex::testing::TempDir;
using vrex::testing::writeFile;

namespace {

// One of everything: both rule forms, every variable kind, the read-only
// flags, unknown keys at several levels.
const char *kFullDocument = R"({
  "scene": "zorva_container", "enabled": true, "addon": "a", "priority": -3, "audit": true,
  "interactive": "notice", "third_party": false, "version": 7, "extra_root_key": {"x": [1, 2]},
  "modules": [{
    "type": "root", "enabled": true, "interactive": "authorize", "addon": "",
    "enable_dyn_changed": true, "section_changed": true, "unknown_module_key": 5,
    "rules": [
      {"name": "r1", "operation": "open", "user": "u", "subject": "s", "object": "o",
       "object_type": "file", "permission": ["read", "write"], "func": "f", "eval_func": "e", "junk": null},
      {"operation": "exec", "user": "", "subject": "", "object": "/bin/sh", "object_type": "file",
       "permission": [], "func": "", "eval_func": ""}
    ],
    "variables": [
      {"name": "uids", "value": {"type": "uid", "value": [0, 4294967295]}},
      {"name": "users", "value": {"type": "username", "value": ["root"]}},
      {"name": "mods", "value": {"type": "kmod", "value": []}},
      {"name": "paths", "value": {"type": "path", "value": ["/a"]}},
      {"name": "pkgs", "value": {"type": "package", "value": ["p"]}},
      {"name": "funcs", "value": {"type": "func", "value": ["g"]}},
      {"name": "pp", "value": {"type": "path_package", "value": ["/x:y"]}}
    ],
    "modules": [{
      "type": "container", "enabled": false, "interactive": "disabled", "addon": "c",
      "rules": [], "modules": [
        {"type": "filectl", "enabled": true, "interactive": "disabled", "addon": "", "rules": [], "modules": [],
         "variables": [{"name": "filectl_list", "value": {"type": "path", "value": ["/etc"]}}]}
      ],
      "variables": [
        {"name": "abc", "value": {"type": "container", "value": {"status": 2, "exectl": 1, "netctl": 0, "filectl": 3}}}
      ]
    }]
  }]
})";

// Parses text and records a non-fatal failure carrying the error chain. On failure it returns a
// default Policy, so the test keeps running and any later comparison against that empty document
// fails where it can be seen.
Policy parseOk(const std::string &text) {
    auto p = parsePolicy(text);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().chain());
    return p.ok() ? p.value() : Policy{};
}

// Same pattern as parseOk for the writer: a failed dump is recorded and becomes an empty string.
std::string dumpOk(const Policy &p) {
    auto text = dumpPolicy(p);
    EXPECT_TRUE(text.ok());
    return text.ok() ? text.value() : std::string();
}

// Expects parsing to fail and shows the first 200 characters of any text that was accepted. An
// accepted text yields an empty string, so a comparison against the expected message fails too.
std::string loadError(const std::string &text) {
    auto p = parsePolicy(text);
    EXPECT_FALSE(p.ok()) << "accepted: " << text.substr(0, 200);
    return p.ok() ? std::string() : p.error().chain();
}

// A minimal valid document whose root module holds `variables`, spliced in.
std::string docWithRootVariables(const std::string &variables) {
    // The raw string stops just after the root module's `"variables":[` and is closed after the
    // spliced text. Whatever the caller passes therefore becomes the root's variable list, and an
    // empty string gives an empty list. The top-level "interactive" value is the first "disabled"
    // in this text, which the case-sensitivity test relies on.
    return R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,"interactive":"disabled",
      "third_party":false,"version":1,"modules":[{"type":"root","enabled":true,"interactive":"disabled",
      "modules":[],"rules":[],"addon":"","variables":[)" +
           variables + "]}]}";
}

}  // namespace

// The shipped document must come back out of dumpPolicy unchanged. That pins the writer's key
// order, indentation and trailing newline to the shipped file.
TEST(PolicyJson, DefaultDocumentRoundTripsByteForByte) {
    std::string shipped = readFile(VREX_DEFAULT_SCENE_DOCUMENT);
    Policy p = parseOk(shipped);
    EXPECT_EQ(dumpOk(p), shipped);
    EXPECT_EQ(p.scene, "zorva_container");
    // Each dotted name must resolve to a Path variable whose payload is a string list.
    for (const char *name : {"container.filectl.filectl_list", "container.filectl.filectl_write_list",
                             "container.filectl.filectl_unlink_list", "container.netctl.netctl_list"}) {
        auto var = findVariable(p, name);
        ASSERT_TRUE(var.ok()) << name;
        EXPECT_EQ(var.value()->value.kind(), VariableKind::Path) << name;
        EXPECT_NE(var.value()->value.stringList(), nullptr) << name;
    }
    EXPECT_TRUE(findModule(p, "container").ok());
}

// enable_dyn_changed and section_changed are read in but never written, so they reload as false.
// The original's flags are cleared before the whole-document comparison for that reason.
TEST(PolicyJson, SaveAndReloadGiveTheSameDocumentButTheReadOnlyFlags) {
    Policy p = parseOk(kFullDocument);
    ASSERT_EQ(p.modules.size(), 1u);
    const Module &root = p.modules[0];
    EXPECT_TRUE(root.enable_dyn_changed);
    EXPECT_TRUE(root.section_changed);
    EXPECT_EQ(p.interactive, Interactive::Notice);
    EXPECT_EQ(root.interactive, Interactive::Authorize);
    EXPECT_EQ(p.priority, -3);
    ASSERT_EQ(root.variables.size(), 7u);
    // 4294967295 is the largest 32-bit unsigned value, so this checks that the top of the uid
    // range loads.
    EXPECT_EQ(*root.variables[0].value.uidList(), (std::vector<uint32_t>{0, 4294967295u}));
    EXPECT_EQ(root.variables[6].value.kind(), VariableKind::PathPackage);
    // The document gives status 2, exectl 1, netctl 0, filectl 3, so equality with {2, 1, 0, 3}
    // ties the aggregate's field order to those keys.
    EXPECT_EQ(*root.modules[0].variables[0].value.containerValue(), (Container{2, 1, 0, 3}));

    std::string saved = dumpOk(p);
    Policy again = parseOk(saved);
    EXPECT_FALSE(again.modules[0].enable_dyn_changed);
    EXPECT_FALSE(again.modules[0].section_changed);
    // Only the read-only flags may differ; once they are cleared, everything else must survive the
    // round trip.
    p.modules[0].enable_dyn_changed = false;
    p.modules[0].section_changed = false;
    EXPECT_EQ(again, p);
    // Dumping the reloaded document reproduces the first save, so saving is stable across repeated
    // round trips.
    EXPECT_EQ(dumpOk(again), saved);
    EXPECT_EQ(saved.find("enable_dyn_changed"), std::string::npos);
    EXPECT_EQ(saved.find("section_changed"), std::string::npos);
}

TEST(PolicyJson, KeysAreWrittenInTheirOrderWithTwoBlankIndent) {
    Policy p = parseOk(kFullDocument);
    std::string saved = dumpOk(p);
    // Looks for `"key":` with the quotes and colon, so that, for example, "object" does not match
    // inside "object_type". The optional start offset limits the search to text after an earlier
    // match.
    auto pos = [&](const char *key, size_t from = 0) { return saved.find(std::string("\"") + key + "\":", from); };
    std::vector<size_t> rootOrder = {pos("scene"),       pos("enabled"), pos("addon"),
                                     pos("priority"),    pos("audit"),   pos("interactive"),
                                     pos("third_party"), pos("version"), pos("modules")};
    // Ordered positions mean the root keys were written in exactly this sequence.
    EXPECT_TRUE(std::is_sorted(rootOrder.begin(), rootOrder.end()));
    // Rule keys are searched from the rule's "name" onward, so same-named keys earlier in the
    // output are not picked up.
    size_t rule = pos("name", saved.find("\"rules\""));
    std::vector<size_t> ruleOrder = {rule,
                                     pos("operation", rule),
                                     pos("user", rule),
                                     pos("subject", rule),
                                     pos("object", rule),
                                     pos("object_type", rule),
                                     pos("permission", rule),
                                     pos("func", rule),
                                     pos("eval_func", rule)};
    EXPECT_TRUE(std::is_sorted(ruleOrder.begin(), ruleOrder.end()));
    // A key at depth one is indented by two spaces and separated from its value by a colon and one
    // space.
    EXPECT_NE(saved.find("\n  \"scene\": \"zorva_container\",\n"), std::string::npos);
    // Inside the root module, nested modules are written right after interactive, before rules,
    // variables and addon. The element sits at four spaces and its keys at six.
    EXPECT_NE(saved.find("\n    {\n      \"type\": \"root\",\n      \"enabled\": true,\n      \"interactive\": "
                         "\"authorize\",\n      \"modules\": ["),
              std::string::npos);
    // A container variable's value is written as an object whose fields come in the order status,
    // exectl, netctl, filectl, at the deep indentation its nesting gives.
    EXPECT_NE(saved.find("{\n                \"type\": \"container\",\n                \"value\": {\n"
                         "                  \"status\": 2,\n                  \"exectl\": 1,\n"
                         "                  \"netctl\": 0,\n                  \"filectl\": 3\n"),
              std::string::npos);
    // The saved text always ends with a newline, as the shipped file does.
    EXPECT_EQ(saved.back(), '\n');
}

// A rule's name is optional. A rule without one loads as nullopt and is saved without the key, so
// "operation" becomes its first key.
TEST(PolicyJson, RuleWithoutNameLoadsAndIsSavedWithoutName) {
    Policy p = parseOk(kFullDocument);
    const auto &rules = p.modules[0].rules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].name, std::optional<std::string>("r1"));
    EXPECT_FALSE(rules[1].name.has_value());
    Json saved = Json::parse(dumpOk(p));
    const Json &savedRules = saved["modules"][0]["rules"];
    EXPECT_EQ(savedRules[0].begin().key(), "name");
    EXPECT_FALSE(savedRules[1].contains("name"));
    EXPECT_EQ(savedRules[1].begin().key(), "operation");
}

// Unknown keys at the root, module and rule levels are accepted on load but not kept, so a save
// discards them.
TEST(PolicyJson, UnknownKeysAreIgnoredAndDropped) {
    std::string saved = dumpOk(parseOk(kFullDocument));
    for (const char *key : {"extra_root_key", "unknown_module_key", "junk"})
        EXPECT_EQ(saved.find(key), std::string::npos) << key;
}

// Each case replaces the first quoted "disabled" (10 characters with the quotes), which is the
// document-level value. Only the exact lowercase names are accepted, so capitals or a trailing
// space are refused.
TEST(PolicyJson, InteractiveTextIsCaseSensitive) {
    const std::string base = docWithRootVariables("");
    for (const char *text : {"Notice", "DISABLED", "Authorize", "notice "}) {
        std::string doc = base;
        doc.replace(doc.find("\"disabled\""), 10, std::string("\"") + text + "\"");
        EXPECT_EQ(loadError(doc), std::string("when deserializing loaded json bytes to policy: failed to convert to "
                                              "Interactive :invalid value \"") +
                                      text + "\"");
    }
    // A number in place of the text gives a different message, one that reports the JSON type
    // instead of the value.
    std::string doc = base;
    doc.replace(doc.find("\"disabled\""), 10, "2");
    EXPECT_EQ(loadError(doc), "when deserializing loaded json bytes to policy: invalid interactive value : invalid "
                              "type: number, expected string representation of interactive enum");
}

// Every malformed variable value, whatever its cause, yields this one message naming the untagged
// enum. The message gives no detail about which field was wrong.
TEST(PolicyJson, VariableMatchingNoVariantIsRefused) {
    const std::string expected =
        "when deserializing loaded json bytes to policy: data did not match any variant of untagged enum VariableTypes";
    for (const char *value : {
             R"({"type": "uids", "value": []})",                                            // unknown variant
             R"({"type": "uid", "value": [-1]})",                                           // negative uid
             R"({"type": "uid", "value": [4294967296]})",                                   // uid beyond 32 bits
             R"({"type": "uid", "value": ["0"]})",                                          // uid as text
             R"({"type": "path", "value": [1]})",                                           // number in a string list
             R"({"type": "path", "value": "/etc"})",                                        // not a list
             R"({"type": "path"})",                                                         // no payload
             R"({"value": []})",                                                            // no tag
             R"({"type": 3, "value": []})",                                                 // tag not text
             R"({"type": "container", "value": {"status": 2, "exectl": 1, "netctl": 0}})",  // field missing
             R"({"type": "container", "value": {"status": 2.5, "exectl": 1, "netctl": 0, "filectl": 0}})",
             R"(["path", []])",
         }) {
        // Each candidate becomes the value of a variable named v in the root module of an
        // otherwise valid document.
        EXPECT_EQ(loadError(docWithRootVariables(std::string(R"({"name": "v", "value": )") + value + "}")), expected)
            << value;
    }
}

TEST(PolicyJson, MalformedDocumentsFailWithTheDeserializingContext) {
    // deep is 100000 unclosed brackets. It is used both as an unterminated document and as an
    // extra member appended inside a complete one.
    std::string good = docWithRootVariables("");
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "[";
    // The replaced lengths match the text they cover. 2147483648 is one past the 32-bit signed
    // maximum, 1.5 is not an integer, 0 is not a boolean, and an empty rule lacks every required
    // field.
    for (const std::string &doc : {
             std::string(),                     // empty
             good.substr(0, good.size() / 2),   // truncated
             std::string("not json at all"),    // not JSON
             std::string("[]"),                 // wrong root type
             std::string("{\"scene\": 1}"),     // wrong member type
             std::string(R"({"scene": "s"})"),  // missing members
             std::string(good).replace(good.find("\"priority\":0"), 12, "\"priority\":2147483648"),
             std::string(good).replace(good.find("\"version\":1"), 11, "\"version\":1.5"),
             std::string(good).replace(good.find("\"audit\":false"), 13, "\"audit\":0"),
             std::string(good).replace(good.find("\"rules\":[]"), 10, "\"rules\":[{}]"),
             std::string("{\"scene\":") + deep,  // very deep, unterminated
             std::string(good).insert(good.size() - 1, ",\"x\":" + deep),
         }) {
        auto p = parsePolicy(doc);
        ASSERT_FALSE(p.ok()) << doc.substr(0, 120);
        // The outermost context is the first message, whatever the inner cause.
        EXPECT_EQ(p.error().messages().front(), "when deserializing loaded json bytes to policy");
        // Parse failures carry code 1, the same code Error::foreign gives in the error-chain test.
        EXPECT_EQ(p.error().code(), 1) << "parse errors are not of the library's own kinds";
    }
}

TEST(PolicyJson, ModuleTreesLoadTo128LevelsAndAreRefusedBeyond) {
    // Builds the leaf first and then wraps it levels - 1 times, so levels counts every module
    // including the leaf. nested(3) is root-less module m, then m, then the leaf.
    auto nested = [](int levels) {
        std::string m = R"({"type":"leaf","enabled":true,"interactive":"disabled","modules":[],"rules":[],)"
                        R"("variables":[],"addon":""})";
        for (int i = 1; i < levels; ++i)
            m = R"({"type":"m","enabled":true,"interactive":"disabled","rules":[],"variables":[],"addon":"",)"
                R"("modules":[)" +
                m + "]}";
        return R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,"interactive":"disabled",)"
               R"("third_party":false,"version":1,"modules":[)" +
               m + "]}";
    };
    Policy p = parseOk(nested(100));
    // A 100-level tree survives dump and reload unchanged.
    EXPECT_EQ(parseOk(dumpOk(p)), p);
    EXPECT_TRUE(parsePolicy(nested(kMaxModuleDepth)).ok());
    // kMaxModuleDepth levels load and one more is refused; the message puts the cap at 128.
    EXPECT_EQ(loadError(nested(kMaxModuleDepth + 1)),
              "when deserializing loaded json bytes to policy: module tree deeper than 128 levels");
    // Far deeper trees are only required to fail; their message is not checked.
    EXPECT_FALSE(parsePolicy(nested(5000)).ok());
}

// Each test gets a freshly parsed full document, so changes made in one test do not reach another.
class PolicyLookup : public ::testing::Test {
protected:
    Policy policy = parseOk(kFullDocument);
};

// findModule searches beneath the root module, finding both the container module and the filectl
// module inside it.
TEST_F(PolicyLookup, ModulesAreFoundFromTheRootOrReportedMissing) {
    auto container = findModule(policy, "container");
    ASSERT_TRUE(container.ok());
    EXPECT_EQ(container.value()->addon, "c");
    EXPECT_EQ(findModule(policy, "filectl").value()->type, "filectl");

    // Once the root has no children the container lookup fails with code -100. With no modules at
    // all, the message becomes "root module not found", and findVariable fails the same way.
    policy.modules[0].modules.clear();
    auto missing = findModule(policy, "container");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), "Container module not found in policy");
    EXPECT_EQ(missing.error().code(), -100);

    policy.modules.clear();
    auto noRoot = findModule(policy, "container");
    ASSERT_FALSE(noRoot.ok());
    EXPECT_EQ(noRoot.error().chain(), "root module not found");
    EXPECT_EQ(noRoot.error().code(), -100);
    EXPECT_EQ(findVariable(policy, "container.filectl.filectl_list").error().chain(), "root module not found");
}

TEST_F(PolicyLookup, ADocumentWhoseTopModuleIsTheContainerModuleWorksAlike) {
    // Without the "root" wrapper: the container module is the root itself.
    Module container = policy.modules[0].modules[0];
    // other is the same module under another type, used later to show that the search does not
    // just take the first top-level module.
    Module other = container;
    other.type = "other";
    policy.modules = {container};
    // Here the returned pointer is the top-level element itself, not a child of it.
    EXPECT_EQ(findModule(policy, "container").value(), &policy.modules[0]);
    EXPECT_EQ(findModule(policy, "filectl").value()->type, "filectl");
    EXPECT_EQ(*findVariable(policy, "container.filectl.filectl_list").value()->value.stringList(),
              std::vector<std::string>{"/etc"});
    EXPECT_TRUE(findVariable(policy, "container.abc").ok());
    // A bare name has no module path, "container.filectl" names a module instead of a variable,
    // and the remaining names point at a variable or module that is not present.
    for (const char *name : {"abc", "container.filectl", "container.nothing", "container.netctl.filectl_list"})
        EXPECT_EQ(findVariable(policy, name).error().chain(), "variable name not found") << name;
    // ...also when another top-level module comes first.
    policy.modules = {other, container};
    // With another module ahead of it, the container is still found at index 1.
    EXPECT_EQ(findModule(policy, "container").value(), &policy.modules[1]);
}

TEST_F(PolicyLookup, DottedNamesWalkModuleTypesThenTheVariableName) {
    // Every segment but the last is a module type walked down from the container module, and the
    // last is the variable name.
    auto var = findVariable(policy, "container.filectl.filectl_list");
    ASSERT_TRUE(var.ok());
    EXPECT_EQ(*var.value()->value.stringList(), std::vector<std::string>{"/etc"});
    EXPECT_TRUE(findVariable(policy, "container.abc").ok());
    // Refused names: a lookup starting below the container, a module absent from this document, a
    // bare name, empty or dot-only names, a trailing dot, and an extra segment after the variable.
    // Each gets code -3.
    for (const char *name : {"container.filectl.nothing", "filectl.filectl_list", "container.netctl.netctl_list",
                             "paths", "", ".", "container.", "container.filectl.filectl_list.more"}) {
        auto missing = findVariable(policy, name);
        ASSERT_FALSE(missing.ok()) << name;
        EXPECT_EQ(missing.error().chain(), "variable name not found") << name;
        EXPECT_EQ(missing.error().code(), -3) << name;
    }
}

TEST_F(PolicyLookup, ContainerStateIsTheFirstEntryOfThatNameAndOfContainerKind) {
    Module &container = *findModule(policy, "container").value();
    // The container module's "abc" entry reads back as {2, 1, 0, 3}.
    EXPECT_EQ(readContainerState(container, "abc").value(), (Container{2, 1, 0, 3}));
    auto missing = readContainerState(container, "abd");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), "container abd not found");
    // A missing container reports its own name in the message and code -3.
    EXPECT_EQ(missing.error().code(), -3);
    // An earlier entry of the same name but another kind hides the container entry.
    container.variables.insert(container.variables.begin(),
                               Variable{"abc", VariableTypes::strings(VariableKind::Path, {})});
    // The lookup stops at the first entry named "abc". Because that entry is a Path list, it fails
    // even though the container entry follows.
    EXPECT_FALSE(readContainerState(container, "abc").ok());
}

TEST(ErrorChain, MessagesJoinOutermostFirstAndTheInnermostKindGivesTheCode) {
    // Each context call wraps the error outward. The chain joins messages outermost first with ":
    // ", and the code comes from the innermost kind, here AddNodeFailed giving -8.
    Error e = Error(ErrorKind::AddNodeFailed, "add container node failed").context("middle").context("outer");
    EXPECT_EQ(e.chain(), "outer: middle: add container node failed");
    EXPECT_EQ(e.code(), -8);
    // A foreign error has code 1, and context wrapping does not change it.
    EXPECT_EQ(Error::foreign("disk on fire").context("save").code(), 1);
    // fromErrno joins the operation name with the system's text for the errno.
    EXPECT_EQ(Error::fromErrno("open", ENOENT).chain(), "open: No such file or directory");
    // The numbers callers compare against.
    const std::pair<ErrorKind, int32_t> codes[] = {{ErrorKind::InvalidArgument, -1},
                                                   {ErrorKind::InvalidPolicy, -100},
                                                   {ErrorKind::AddNodeFailed, -8},
                                                   {ErrorKind::ModuleNotFound, -100},
                                                   {ErrorKind::NotFound, -3},
                                                   {ErrorKind::VariableNotFound, -3},
                                                   {ErrorKind::VariableTypeMismatch, -100},
                                                   {ErrorKind::PermissionDenied, -4},
                                                   {ErrorKind::PolicyGenerateFailed, -5},
                                                   {ErrorKind::PolicyFileWriteFailed, -6},
                                                   {ErrorKind::CompileInitFailed, -13},
                                                   {ErrorKind::DeployFailed, -10},
                                                   {ErrorKind::CompileSectionFailed, -17},
                                                   {ErrorKind::SendPolicyFailed, -15},
                                                   {ErrorKind::DynamicVariableFailed, -16},
                                                   {ErrorKind::PluginManagerFailed, -100},
                                                   {ErrorKind::LockTimedOut, -18},
                                                   {ErrorKind::StoreNotRecorded, -19}};
    // Several kinds share a code (-100 and -3 each cover more than one), so callers cannot tell
    // those kinds apart by number.
    for (auto [kind, code] : codes)
        EXPECT_EQ(codeForKind(kind), code) << static_cast<int>(kind);
}

// An exception reaching an exported function's boundary gives the
// function's failure code and its one line, never silence.
TEST(Boundary, AnExceptionBecomesOneLineAndTheFailureCode) {
    // One thrown value and the exact line expected on standard output.
    struct Case {
        std::function<int32_t()> body;
        std::string line;
    };
    const Case cases[] = {
        {[]() -> int32_t { throw std::bad_alloc(); }, "out of memory\n"},
        {[]() -> int32_t { throw std::runtime_error("disk on fire"); }, "unexpected failure: disk on fire\n"},
        {[]() -> int32_t { throw 7; }, "unexpected failure\n"},
    };
    for (const auto &c : cases) {
        vrex::testing::CaptureOutput out;
        // A std::bad_alloc, an exception with a what() text, and a non-standard thrown value each
        // turn into the return value 1 and their own single line.
        EXPECT_EQ(atBoundary(ZORVA_SCENE_ERR_SYSTEM, c.body), 1);
        EXPECT_EQ(out.out(), c.line);
    }
    vrex::testing::CaptureOutput out;
    // A normal return, even a negative one, passes through unchanged and prints nothing.
    EXPECT_EQ(atBoundary(ZORVA_SCENE_ERR_SYSTEM, [] { return -3; }), -3);
    EXPECT_EQ(out.out(), "");
}

// Each test gets its own temporary directory. entries() lists its contents so that leftover
// temporary files can be detected.
class DocumentFile : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("zorva_container.json");

    std::vector<std::string> entries() { return vrex::testing::directoryEntries(dir.path()); }
};

TEST_F(DocumentFile, SaveReplacesTheFileKeepingItsModeAndLeavesNoTemporaryFile) {
    writeFile(path, "old");
    // The mode is set before saving so that the test can show the replacement keeps it.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    Policy p = parseOk(kFullDocument);
    ASSERT_TRUE(savePolicy(path, p).ok());
    EXPECT_EQ(readFile(path), dumpOk(p));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared, masked from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Only the document's own name is left, so the temporary file used for the replacement was
    // removed.
    EXPECT_EQ(entries(), std::vector<std::string>{"zorva_container.json"});
    auto loaded = loadPolicy(path);
    ASSERT_TRUE(loaded.ok());
    // The read-only flags are cleared because a save never writes them.
    p.modules[0].enable_dyn_changed = p.modules[0].section_changed = false;
    EXPECT_EQ(loaded.value(), p);
}

TEST_F(DocumentFile, FailedSaveKeepsTheOldContentAndRemovesTheTemporaryFile) {
    // A directory in the document's place makes the final rename fail.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    // The save fails, the outermost message names the path, and the code is 1.
    auto saved = savePolicy(path, parseOk(kFullDocument));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().messages().front(), "failed to save " + path);
    EXPECT_EQ(saved.error().code(), 1);
    // The directory is still the only entry, so no temporary file is left behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"zorva_container.json"});

    // When the parent directory does not exist, the chain includes the system's "No such file or
    // directory" text.
    auto noDir = savePolicy(dir.file("missing/doc.json"), parseOk(kFullDocument));
    ASSERT_FALSE(noDir.ok());
    EXPECT_NE(noDir.error().chain().find("No such file or directory"), std::string::npos);
}

TEST_F(DocumentFile, UnreadableOrOversizedDocumentsAreRefused) {
    auto missing = loadPolicy(path);
    ASSERT_FALSE(missing.ok());
    // The open failure is wrapped as "failed to read <path>: open: <errno text>" with code 1.
    EXPECT_EQ(missing.error().chain(), "failed to read " + path + ": open: No such file or directory");
    EXPECT_EQ(missing.error().code(), 1);

    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    EXPECT_EQ(loadPolicy(dir.file("d")).error().chain(), "failed to read " + dir.file("d") + ": not a regular file");

    // 50 MiB is over the cap; 33554432 bytes is 32 × 1024 × 1024, or 32 MiB.
    writeFile(path, std::string(50u * 1024 * 1024, ' '));
    auto big = loadPolicy(path);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().chain(), "failed to read " + path + ": larger than 33554432 bytes");
}

TEST(PolicyJson, WriterWritesWhatTheJsonLibraryWritesAndRefusesInvalidText) {
    Policy p = parseOk(kFullDocument);
    // The literal is 29 bytes: control bytes, escapes, a quote, a backslash, and two- and
    // four-byte UTF-8 characters. The length is passed explicitly and the NUL is appended
    // separately, so the embedded bytes all reach the string.
    p.modules[0].addon =
        std::string("ctl \x01\x1f\x7f \b\f\n\r\t \"q\" \\ \xe6\x96\x87 \xf0\x9f\x98\x80 ", 29) + std::string(1, '\0');
    // Boundary values: the largest uid, a container holding -1 and the 32-bit signed maximum, and
    // a default-constructed empty module.
    p.modules[0].variables.push_back({"uids", VariableTypes::uids({0, 4294967295u})});
    p.modules[0].variables.push_back({"c", VariableTypes::container({-1, 2, 3, 2147483647})});
    p.modules[0].modules.push_back(Module{});
    // Each byte that is not written as it is, at every place of an
    // eight-byte word and across two words: the writer skips plain runs a
    // word at a time.
    std::vector<std::string> paths;
    // Each special byte sequence sits after 0 to 17 'a's, followed by 20 - at 'b's. It therefore
    // lands at every offset of the first eight-byte word, at the start of the second, and at the
    // word boundaries between them.
    for (std::string special : {"\x01", "\x1f", "\"", "\\", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80"})
        for (size_t at = 0; at <= 17; ++at)
            paths.push_back(std::string(at, 'a') + special + std::string(20 - at, 'b'));
    p.modules[0].variables.push_back({"paths", VariableTypes::strings(VariableKind::Path, paths)});
    // The JSON library's own conversion and dump(2), plus a newline, give the expected text, so
    // the hand-written writer must match the library byte for byte.
    Json tree = p;
    EXPECT_EQ(dumpOk(p), tree.dump(2) + "\n");
    for (size_t at : {0, 4, 7, 8, 13, 16}) {
        // 0xFF never appears in valid UTF-8. The reported index is its byte offset in this one
        // string, tried at word starts (0, 8, 16), mid-word (4, 13) and the last byte of a word
        // (7).
        p.modules[0].type = std::string(at, 'a') + "\xff" + std::string(9, 'b');
        auto text = dumpPolicy(p);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().chain(),
                  "when serializing policy to json: invalid UTF-8 byte at index " + std::to_string(at) + ": 0xFF");
    }
}
