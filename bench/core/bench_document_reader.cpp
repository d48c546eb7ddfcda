// The scene document's reader beside the reference reader it replaced (the
// hand-written tokenizer into nlohmann's tree, then the tree into the
// model), on the same large documents: one object of 40,000 keys, a list of
// 10,000 paths, JSON nested to the cap, a module tree to the cap, and the
// shipped document. The reader must stay linear: twice the keys, twice the
// time (the /20000 and /40000 rows).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "reference/json_reference.h"
#include "test_util.h"
#include "zorva_scene_document/document_model.h"

using namespace zorva::scene;

namespace {

constexpr const char *kHeader = R"("scene":"zorva_container","enabled":true,"addon":"","priority":0,"audit":false,)"
                                R"("interactive":"disabled","third_party":false,"version":1)";

std::string module(const std::string &type, const std::string &variables, const std::string &children) {
    return R"({"type":")" + type + R"(","enabled":true,"interactive":"disabled","rules":[],"addon":"","modules":[)" +
           children + R"(],"variables":[)" + variables + "]}";
}

std::string document(const std::string &extraMembers, const std::string &modules) {
    return "{" + extraMembers + kHeader + R"(,"modules":[)" + modules + "]}";
}

// Unknown keys in the document's own object, each a short list.
std::string manyKeys(int keys) {
    std::string members;
    for (int i = 0; i < keys; ++i)
        members += "\"key_" + std::to_string(i) + "\": [1, \"v\"], ";
    return document(members, module("root", "", ""));
}

std::string manyPaths(int paths) {
    std::string list;
    for (int i = 0; i < paths; ++i)
        list += (i ? ",\"/srv/data/dir_" : "\"/srv/data/dir_") + std::to_string(i) + "/file.conf\"";
    return document("", module("root", "",
                               module("container", "",
                                      module("filectl",
                                             R"({"name":"filectl_list",)"
                                             R"("value":{"type":"path",)"
                                             R"("value":[)" +
                                                 list + "]}}",
                                             ""))));
}

// An unknown member nested to the cap (the document's object is one level).
std::string deepJson() {
    return document("\"deep\": " + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + ",",
                    module("root", "", ""));
}

std::string deepModules() {
    std::string m = module("leaf", "", "");
    for (int i = 1; i < kMaxModuleDepth; ++i)
        m = module("m", "", m);
    return document("", m);
}

template <typename Read>
void run(benchmark::State &state, const std::string &text, Read read) {
    for (auto _ : state) {
        auto policy = read(text);
        if (!policy.ok()) {
            state.SkipWithError(policy.error().chain().c_str());
            break;
        }
        benchmark::DoNotOptimize(policy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ManyKeys(benchmark::State &state) { run(state, manyKeys(static_cast<int>(state.range(0))), parsePolicy); }
void BM_ManyKeysReference(benchmark::State &state) {
    run(state, manyKeys(static_cast<int>(state.range(0))), reference::readPolicyTree);
}
void BM_ManyPaths(benchmark::State &state) { run(state, manyPaths(static_cast<int>(state.range(0))), parsePolicy); }
void BM_ManyPathsReference(benchmark::State &state) {
    run(state, manyPaths(static_cast<int>(state.range(0))), reference::readPolicyTree);
}
void BM_DeepJson(benchmark::State &state) { run(state, deepJson(), parsePolicy); }
void BM_DeepJsonReference(benchmark::State &state) { run(state, deepJson(), reference::readPolicyTree); }
void BM_DeepModules(benchmark::State &state) { run(state, deepModules(), parsePolicy); }
void BM_DeepModulesReference(benchmark::State &state) { run(state, deepModules(), reference::readPolicyTree); }
void BM_Shipped(benchmark::State &state) {
    run(state, vrex::testing::readFile(VREX_DEFAULT_SCENE_DOCUMENT_PATH), parsePolicy);
}
void BM_ShippedReference(benchmark::State &state) {
    run(state, vrex::testing::readFile(VREX_DEFAULT_SCENE_DOCUMENT_PATH), reference::readPolicyTree);
}

}  // namespace

BENCHMARK(BM_ManyKeys)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyKeysReference)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyPaths)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyPathsReference)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepJsonReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepModules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepModulesReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shipped)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShippedReference)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
