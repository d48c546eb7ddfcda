// Each set operation records its change once, with what it got to: the
// entry's outcome and switches follow the operation's real course on
// temporary files, and the store is called through its unrecorded entry.
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridges/store_bridge.h"
#include "operations/container_status.h"
#include "test_util.h"

using namespace zorva::scene;
using vrex::testing::CaptureOutput;
using vrex::testing::readFile;
using vrex::testing::TempDir;
using vrex::testing::writeFile;

namespace {

struct Store {
    int addResult = 0;
    int recordedAdds = 0;    // through vault_store_add_policy
    int unrecordedAdds = 0;  // through vault_store_add_policy_unrecorded
    std::optional<_ContainerPolicy> stored;
} store;

int add(const _ContainerPolicy *p) {
    if (store.addResult == 0)
        store.stored = *p;
    return store.addResult;
}
int addRecorded(const _ContainerPolicy *p) { return ++store.recordedAdds, add(p); }
int addUnrecorded(const _ContainerPolicy *p) { return ++store.unrecordedAdds, add(p); }
int find(const char *, _ContainerPolicy *out) { return store.stored ? (*out = *store.stored, 0) : -1; }
int removeOne(const char *) { return store.stored.reset(), 0; }

int handle;
const StoreLoader kLoader{
    "libvault_store.so",
    [](const char *, int) -> void * { return &handle; },
    [](void *, const char *name) -> void * {
        const std::map<std::string, void *> symbols = {
            {"vault_store_add_policy", reinterpret_cast<void *>(&addRecorded)},
            {"vault_store_add_policy_unrecorded", reinterpret_cast<void *>(&addUnrecorded)},
            {"vault_store_find_policy", reinterpret_cast<void *>(&find)},
            {"vault_store_remove_policy_unrecorded", reinterpret_cast<void *>(&removeOne)}};
        auto it = symbols.find(name);
        return it == symbols.end() ? nullptr : it->second;
    },
    [](void *) { return 0; },
    []() -> const char * { return nullptr; },
};

struct Capture : vrex::journal::Sink {
    std::vector<std::map<std::string, std::string>> entries;
    bool sendToJournal(const std::vector<vrex::journal::Field> &fields) override {
        auto &entry = entries.emplace_back();
        for (const auto &f : fields)
            entry[f.name] = f.value;
        return true;
    }
    void sendToSyslog(int, const std::string &) override {}
};

std::string daemonPath() { return "/usr/sbin/zorva-daemon"; }
std::string strangerPath() { return "/usr/bin/other"; }

}  // namespace

TEST(ChangeRecord, EachSetOperationRecordsItsCourseOnce) {
    const std::string id(64, 'c');
    const struct {
        const char *name;
        int addResult;
        bool stranger;
        bool module;  // set_module_status exectl 0 instead of set_status 4
        const char *outcome;
        const char *oldStatus;  // "" when the entry has no old switches
        const char *newStatus;  // "" when none were reached
        const char *newExectl;
    } cases[] = {
        {"first set", 0, false, false, "done", "", "4", "1"},
        {"store refuses, undone", -1, false, false, "undone", "", "4", "1"},
        {"caller refused", 0, true, false, "failed", "", "", ""},
        {"module switched off", 0, false, true, "done", "4", "4", "0"},
    };
    for (const auto &t : cases) {
        TempDir dir;
        StatusContext ctx;
        ctx.documentPath = dir.file("zorva_container.json");
        ctx.kernelStatusPath = dir.file("dockerstatus");
        ctx.moduleName = "container";
        ctx.store = &kLoader;
        ctx.callerExecutable = t.stranger ? &strangerPath : &daemonPath;
        Capture sink;
        ctx.journal = &sink;
        writeFile(ctx.documentPath, readFile(VREX_DEFAULT_SCENE_DOCUMENT));
        writeFile(ctx.kernelStatusPath, "");
        store = Store{};
        zorva_scene_addon_info addon{"zorva_container", 0};
        int32_t code;
        {
            CaptureOutput quiet;
            if (t.module) {
                ctx.journal = nullptr;  // the first set is not under test
                ASSERT_EQ(runSetStatus(ctx, id.c_str(), 4, &addon), 0);
                ctx.journal = &sink;
                code = runSetModuleStatus(ctx, id.c_str(), 0, 0, &addon);
            } else {
                store.addResult = t.addResult;
                code = runSetStatus(ctx, id.c_str(), 4, &addon);
            }
        }
        ASSERT_EQ(sink.entries.size(), 1u) << t.name;
        auto &e = sink.entries[0];
        EXPECT_EQ(e["VREX_OUTCOME"], t.outcome) << t.name;
        EXPECT_EQ(e["VREX_RESULT"], std::to_string(code)) << t.name;
        EXPECT_EQ(e["VREX_CONTAINER_ID"], id) << t.name;
        EXPECT_EQ(e["VREX_COMPONENT"], "core") << t.name;
        EXPECT_EQ(e["VREX_OLD_STATUS"], t.oldStatus) << t.name;
        EXPECT_EQ(e["VREX_NEW_STATUS"], t.newStatus) << t.name;
        EXPECT_EQ(e["VREX_NEW_EXECTL"], t.newExectl) << t.name;
        EXPECT_EQ(e.count("VREX_DETAIL"), std::string(t.outcome) == "undone" ? 1u : 0u) << t.name;
        EXPECT_EQ(store.recordedAdds, 0) << t.name << ": the store must not record it again";
    }
}
