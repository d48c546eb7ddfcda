// "write" and "list" with the container runtime answering (a stand-in for its
// API socket): a name or a unique id prefix in place of the id is resolved
// to the full id before anything is written; an unknown or ambiguous one is
// refused with one line and writes nothing; without a runtime the tool says
// what it always said, and how to get a full id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fake_runtime.h"
#include "cli/policy_tool.h"
#include "record_fixtures.h"
#include "adapters/runtime_names.h"
#include "commands/status_report.h"
#include "test_util.h"

namespace {

using vrex::runtime::testing::Behaviour;
using vrex::runtime::testing::FakeRuntime;
using vrex::testing::CaptureOutput;
using vrex::testing::TempDir;

const std::string kWeb = "5f0c1a2b3c4d1" + std::string(51, 'a');
const std::string kDb = "5f0c1a2b3c4d2" + std::string(51, 'b');
const std::string kTwinA = std::string(63, 'c') + "1";
const std::string kTwinB = std::string(63, 'd') + "2";
const std::string kStored = std::string(64, 'e');
// A container that no longer runs but has a store record, one named as its
// id begins, and one named as the id of a container gone from both begins.
const std::string kGone = "abcdef123450" + std::string(52, '7');
const std::string kBorrower = "abcdef12345f" + std::string(52, '8');
const std::string kNamedLikeGone = "9" + std::string(63, '9');
// A listed container and a stored one whose ids begin alike.
const std::string kListedTwin = "0a0b0c0d0e0f1" + std::string(51, '1');
const std::string kStoredTwin = "0a0b0c0d0e0f2" + std::string(51, '2');

std::string listBody() {
    nlohmann::json list = nlohmann::json::array();
    const auto add = [&list](const std::string &id, std::vector<std::string> names) {
        for (auto &n : names)
            n = "/" + n;
        list.push_back({{"Id", id}, {"Names", names}});
    };
    add(kWeb, {"web1"});
    add(kDb, {"db"});
    add(kTwinA, {"twin"});
    add(kTwinB, {"twin"});
    add(kBorrower, {"abcdef123456"});
    add(kNamedLikeGone, {kGone.substr(0, 12)});
    add(kListedTwin, {"listed-twin"});
    return list.dump();
}

class ToolRuntime : public ::testing::Test {
protected:
    TempDir dir;
    std::string store = dir.file("container.xml");
    std::string kernel = dir.file("dockerstatus");
    std::string config = dir.file("converter.conf");
    policy_tool::ToolPaths paths{store.c_str(), kernel.c_str(), nullptr};
    FakeRuntime runtime;

    void SetUp() override {
        vrex::testing::writeFile(kernel, "");
        paths.runtimeConfig = config.c_str();
        paths.verifyRuntimeSocket = false;
        runtime.setRoutes({{"/containers/json?all=1", listBody()}});
    }

    struct Result {
        int status;
        std::string out, err;
    };
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), "container-policy-tool");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        CaptureOutput cap;
        const int status = policy_tool::run(static_cast<int>(args.size()), argv.data(), paths);
        return {status, cap.out(), cap.err()};
    }
};

TEST_F(ToolRuntime, NamesAndPrefixesResolveToOneContainerOrWriteNothing) {
    const std::string hint = "A container's full id: docker inspect -f '{{.Id}}' NAME, or podman inspect -f "
                             "'{{.Id}}' NAME\n";
    struct Case {
        std::string policies;
        bool viaOption;  // --runtime-socket; else the converter's configuration names it
        bool runtimeUp;
        int status;
        std::string written;   // the id the kernel got; empty: nothing written
        std::string out, err;  // out: its first line
    } cases[] = {
        {"web1:4:1:0:1", true, true, 0, kWeb, "web1 is container " + kWeb + "\n", ""},
        {"web1:4:1:0:1", false, true, 0, kWeb, "web1 is container " + kWeb + "\n", ""},
        {"5F0C1A2B3C4D2:2:1:1:1", true, true, 0, kDb, "5F0C1A2B3C4D2 is container " + kDb + "\n", ""},
        {kStored + ":4:1:0:1", true, false, 0, kStored, "Policy: ID=" + kStored, ""},
        {"twin:4:1:0:1", true, true, 1, "", "", "twin (" + kTwinB.substr(0, 12) + ")"},
        {"5f0c1a2b3c4d:4:1:0:1", true, true, 1, "", "", "db (" + kDb.substr(0, 12) + ")"},
        {"5f0c1a2b3c4:4:1:0:1", true, true, 1, "", "", "no container is named \"5f0c1a2b3c4\""},
        {"nosuch:4:1:0:1", true, true, 1, "", "", "no container is named \"nosuch\""},
        {"web1:4:1:0:1;" + kStored + ":0:0:0:0;twin:2:0:0:0", true, true, 1, "", "web1 is container " + kWeb + "\n",
         "twin (" + kTwinA.substr(0, 12) + ")"},
        {"web1:4:1:0:1", false, false, 1, "", "",
         "Container ID must be 64 characters\n" + hint + "Failed to parse policy\n"},
        {"web1:4:1:0:1", true, false, 1, "", "", "Cannot list the containers of the runtime at "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policies + (c.viaOption ? " --runtime-socket" : " configured"));
        vrex::testing::writeFile(kernel, "");
        vrex::testing::writeFile(config, c.viaOption ? "runtime_socket = none\n"
                                                     : "runtime_socket = " + runtime.socketPath() + "\n");
        const std::string socket = c.runtimeUp ? runtime.socketPath() : dir.file("no-runtime.sock");
        std::vector<std::string> args = {"write", "-n", "-p", c.policies};
        if (c.viaOption)
            args.insert(args.begin(), {"--runtime-socket", socket});
        else if (!c.runtimeUp)
            vrex::testing::writeFile(config, "");
        const int before = runtime.requests();
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string got = vrex::testing::readFile(kernel);
        EXPECT_EQ(got.substr(0, c.written.size()), c.written);
        if (c.written.empty()) {
            EXPECT_EQ(got, "");
        }
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        } else if (c.err.find('\n') != std::string::npos) {
            EXPECT_EQ(r.err, c.err);
        } else if (c.runtimeUp) {
            // One line, naming the candidates.
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        } else {
            // The runtime not answering, then what the parser says.
            EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
            EXPECT_NE(r.err.find("\nContainer ID must be 64 characters\n" + hint), std::string::npos) << r.err;
        }
        // A full id is never looked up.
        if (c.policies.starts_with(kStored)) {
            EXPECT_EQ(runtime.requests(), before);
        }
    }
}

// Text shaped like an id resolves only as an id prefix, among the runtime's
// and the store's ids: a container named so cannot take another's place.
TEST_F(ToolRuntime, TextShapedLikeAnIdIsOnlyEverAnIdPrefix) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string kernel;  // the id the kernel got; empty: nothing written
        std::string out;     // a line
        std::string err;     // a part of the one line on standard error
    } cases[] = {
        // Named as an id no container has begins: refused by name.
        {{"write", "-n", "-p", "abcdef123456:0:0:0:0"},
         1,
         "",
         "",
         "abcdef123456 looks like an id prefix: give the container's id"},
        // A prefix of a stored container that no longer runs is that
        // container, though a running one is named so.
        {{"write", "-n", "-p", kGone.substr(0, 12) + ":0:0:0:0"},
         0,
         kGone,
         kGone.substr(0, 12) + " is container " + kGone + "\n",
         ""},
        {{"remove", kGone.substr(0, 16)}, 0, kGone, "Removed container " + kGone + "\n", ""},
        // A listed id and a stored one both begin so.
        {{"write", "-n", "-p", "0A0B0C0D0E0F:0:0:0:0"},
         1,
         "",
         "",
         "\"0A0B0C0D0E0F\" is ambiguous: it matches 2 containers: listed-twin (0a0b0c0d0e0f), (not running) "
         "(0a0b0c0d0e0f)"},
        {{"write", "-n", "-p", "abcdef12345f:2:1:1:1"},
         0,
         kBorrower,
         "abcdef12345f is container " + kBorrower + "\n",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        vrex::testing::writeFile(store, vrex::testing::kStoreHead + vrex::testing::storeLine(kGone, 4, 1, 1, 1) +
                                            vrex::testing::storeLine(kStoredTwin, 4, 1, 1, 1) +
                                            vrex::testing::kStoreTail);
        vrex::testing::writeFile(kernel, "");
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--runtime-socket", runtime.socketPath()});
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(vrex::testing::readFile(kernel).substr(0, 64), c.kernel);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
}

TEST_F(ToolRuntime, ListNamesEachIdTheRuntimeKnows) {
    ASSERT_EQ(run({"write", "-p", kWeb + ":4:1:0:1;" + kStored + ":2:0:0:0"}).status, 0);
    const std::string socket = runtime.socketPath();
    const Result plain = run({"list"});
    const Result table = run({"--runtime-socket", socket, "list"});
    const Result json = run({"--runtime-socket=" + socket, "list", "--json"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(table.status, 0);
    ASSERT_EQ(json.status, 0);
    // Without a runtime, the table as it always was; with one, a NAME column.
    EXPECT_EQ(plain.out.find("NAME"), std::string::npos) << plain.out;
    std::vector<std::string> rows;
    for (std::size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1)
        rows.push_back(table.out.substr(at, end - at));
    ASSERT_EQ(rows.size(), 3u) << table.out;
    EXPECT_TRUE(rows[0].ends_with("  NAME")) << rows[0];
    EXPECT_TRUE(rows[1].starts_with(kWeb) && rows[1].ends_with("  web1")) << rows[1];
    EXPECT_TRUE(rows[2].starts_with(kStored) && rows[2].ends_with("  -")) << rows[2];
    const auto listed = nlohmann::json::parse(json.out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].value("name", ""), "web1");
    EXPECT_FALSE(listed[1].contains("name"));
}

// status's table writes a name as list does; its JSON keeps it as it is.
TEST(StatusNames, TheTableWritesANameInPrintableAscii) {
    policy_tool::StatusReport report;
    report.rows.push_back({kWeb, "vict\xd1\x96m\n", std::nullopt, std::nullopt, true, std::nullopt});
    const std::string text = policy_tool::status_text(report);
    EXPECT_NE(text.find("  vict\\u0456m\\u000a\n"), std::string::npos) << text;
    EXPECT_EQ(nlohmann::json::parse(policy_tool::status_json(report))["containers"][0]["name"], "vict\xd1\x96m\n");
}

}  // namespace
