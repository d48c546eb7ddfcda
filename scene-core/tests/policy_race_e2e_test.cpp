// The tool and the core library writing the same container's record at the
// same time, inside the test sandbox: each changes the scene document, the
// kernel and the store. Whoever writes last must have the last word in all
// three, every time.
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixtures.h"
#include "scene_e2e_util.h"
#include "system_paths.h"
#include "test_util.h"
#include "zorva_scene_document/document_file.h"

using namespace vrex::testing;

namespace {

const std::string kId = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr int kPairs = 200;

}  // namespace

TEST(PolicyRace, ToolWriteAndCoreSetLeaveKernelAndStoreAgreeing) {
    VREX_REQUIRE_SANDBOX();
    scene_e2e::installDaemonAndDocument();
    writeFile(kKernelStatusPath, "");
    const std::vector<std::string> env = scene_e2e::libraryEnv();

    // The core library takes far longer to reach its kernel write than the
    // tool (process start, library loads, the document saved first), so the
    // tool starts after a delay drawn across the core's last run time: the
    // two writers' steps then interleave in every order over the rounds.
    const unsigned seed = vrex::testing::testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    double lastCoreMs = 100;
    int toolLast = 0, coreLast = 0;
    for (int round = 0; round < kPairs; ++round) {
        // Values that differ between the two writers; the kernel and the
        // store start empty, so that no stale record can pass for a fresh
        // one. The tool sets the controls the core library keeps (or gives a
        // container it adds), so that the core's record is known too.
        const int toolGlobal = round % 2 == 0 ? 4 : 2, coreStatus = round % 2 == 0 ? 2 : 0;
        const std::string toolRecord = recordBytes(kId, toolGlobal, 1, 1, 1);
        const std::string coreRecord = recordBytes(kId, coreStatus, 1, 1, 1);
        writeFile(kKernelStatusPath, "");
        std::filesystem::remove(kStorePath);
        const auto delay = std::chrono::microseconds(
            static_cast<long>(std::uniform_real_distribution<double>(0, lastCoreMs * 1000)(gen)));
        const auto start = std::chrono::steady_clock::now();
        auto core = std::async(std::launch::async, [&] {
            return runProcess({kDaemonPath, "set", kId, std::to_string(coreStatus)}, "", env);
        });
        auto tool = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(delay);
            return runProcess({VREX_TOOL_BINARY, "write", "-p", kId + ":" + std::to_string(toolGlobal) + ":1:1:1"});
        });
        ProcessResult c = core.get();
        lastCoreMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ProcessResult t = tool.get();
        ASSERT_EQ(t.exitCode, 0) << t.err;
        ASSERT_TRUE(c.out.ends_with("vault_store_add_policy ret: 0\nresult: 0\n")) << c.out << c.err;

        const std::string kernel = readFile(kKernelStatusPath);
        ASSERT_TRUE(kernel == toolRecord || kernel == coreRecord) << "round " << round;
        const std::string store = readFile(kStorePath);
        ASSERT_EQ(store.find(kId), store.rfind(kId)) << "one record per container";
        const bool storeHasTool = store.find(storeLine(kId, toolGlobal, 1, 1, 1)) != std::string::npos;
        const bool storeHasCore = store.find(storeLine(kId, coreStatus, 1, 1, 1)) != std::string::npos;
        ASSERT_TRUE(storeHasTool != storeHasCore) << "round " << round << ":\n" << store;
        ASSERT_EQ(storeHasTool ? toolRecord : coreRecord, kernel)
            << "round " << round << ": the kernel and the store disagree";
        auto document = zorva::scene::loadPolicy(kSceneDocumentPath);
        ASSERT_TRUE(document);
        auto entry = zorva::scene::readContainerState(
            *zorva::scene::findModule(document.value(), zorva::scene::kContainerModuleType).value(), kId);
        ASSERT_TRUE(entry);
        ASSERT_EQ(entry.value().status, storeHasTool ? toolGlobal : coreStatus)
            << "round " << round << ": the document and the kernel disagree";
        (kernel == toolRecord ? toolLast : coreLast) += 1;
    }
    std::cout << "last writer: the tool " << toolLast << " times, the core library " << coreLast << " times\n";
}
