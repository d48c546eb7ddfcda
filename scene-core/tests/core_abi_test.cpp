// The built libzorva_scene_container.so as other programs see it: its SONAME,
// the release version in its file name, and a dynamic symbol table holding
// exactly the eight exported functions.
#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

using vrex::testing::runProcess;

namespace {

const std::set<std::string> kInterface = {
    "zorva_scene_container_get_status",
    "zorva_scene_container_set_status",
    "zorva_scene_container_get_module_status",
    "zorva_scene_container_set_module_status",
    "zorva_scene_add_container_policy_by_path_filectl",
    "zorva_scene_remove_container_policy_by_path_filectl",
    "zorva_scene_add_container_policy_by_path_netctl",
    "zorva_scene_remove_container_policy_by_path_netctl"};

}  // namespace

TEST(CoreLibraryInterface, ExportsExactlyTheEightFunctions) {
    auto nm = runProcess({"nm", "-D", "--defined-only", ZORVA_SCENE_CONTAINER_LIBRARY});
    ASSERT_EQ(nm.exitCode, 0) << nm.err;
    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    std::string addr, type, name;
    while (lines >> addr >> type >> name)
        exported.insert(name);
    EXPECT_EQ(exported, kInterface);

    void *lib = dlopen(ZORVA_SCENE_CONTAINER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const auto &function : kInterface)
        EXPECT_NE(dlsym(lib, function.c_str()), nullptr) << function;
    dlclose(lib);
}

TEST(CoreLibraryInterface, SonameIsVersionZeroAndTheFileCarriesTheReleaseVersion) {
    const std::string path = ZORVA_SCENE_CONTAINER_LIBRARY;
    EXPECT_EQ(path.substr(path.rfind('/') + 1), std::string("libzorva_scene_container.so.") + VREX_RELEASE_VERSION);
    auto elf = runProcess({"readelf", "-d", ZORVA_SCENE_CONTAINER_LIBRARY});
    ASSERT_EQ(elf.exitCode, 0) << elf.err;
    EXPECT_NE(elf.out.find("Library soname: [libzorva_scene_container.so.0]"), std::string::npos) << elf.out;
}
