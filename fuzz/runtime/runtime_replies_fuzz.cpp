// Both reply parsers on the same bytes. Never crashes; whatever is accepted
// is within the limits (full ids, texts of at most kMaxTextBytes of valid
// UTF-8, bounded name lists), and what was kept, written back as a reply,
// reads back the same (a cut text is not cut again); the resolution of one of
// the names read gives a listed container or an error.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime_client/replies.h"
#include "sysutil/text.h"

namespace {

using vrex::runtime::ContainerInfo;
using vrex::runtime::ListedContainer;

void check(bool ok) {
    if (!ok)
        std::abort();
}

void checkText(const std::string &s) {
    check(s.size() <= vrex::runtime::kMaxTextBytes);
    check(vrex::sys::isValidUtf8(s));
}

void inspect(std::string_view text) {
    auto parsed = vrex::runtime::parseInspectReply(text);
    if (!parsed) {
        check(!parsed.error().message().empty());
        return;
    }
    const ContainerInfo &info = *parsed;
    check(info.id.empty() || vrex::runtime::isFullId(info.id));
    for (const auto *s :
         {&info.name, &info.imageName, &info.imageId, &info.podName, &info.podNamespace, &info.containerName})
        checkText(*s);
    nlohmann::json doc = {{"Image", info.imageId},
                          {"Name", "/" + info.name},
                          {"Config",
                           {{"Image", info.imageName},
                            {"Labels",
                             {{"io.kubernetes.pod.name", info.podName},
                              {"io.kubernetes.pod.namespace", info.podNamespace},
                              {"io.kubernetes.container.name", info.containerName}}}}}};
    if (!info.id.empty())
        doc["Id"] = info.id;
    auto again = vrex::runtime::parseInspectReply(doc.dump());
    check(again && *again == info);
}

void list(std::string_view text) {
    auto parsed = vrex::runtime::parseListReply(text);
    if (!parsed) {
        check(!parsed.error().message().empty());
        return;
    }
    const std::vector<ListedContainer> &out = *parsed;
    check(out.size() <= vrex::runtime::kMaxListedContainers);
    nlohmann::json doc = nlohmann::json::array();
    for (const auto &c : out) {
        check(vrex::runtime::isFullId(c.id));
        check(c.names.size() <= vrex::runtime::kMaxNamesPerContainer);
        nlohmann::json names = nlohmann::json::array();
        for (const auto &n : c.names) {
            checkText(n);
            names.push_back("/" + n);
        }
        doc.push_back({{"Id", c.id}, {"Names", names}});
    }
    auto again = vrex::runtime::parseListReply(doc.dump());
    check(again && *again == out);
    if (!out.empty() && !out.front().names.empty()) {
        auto r = vrex::runtime::resolveContainer(out, out.front().names.front());
        check(r.ok == r.error.empty());
        if (r.ok) {
            bool listed = false;
            for (const auto &c : out)
                listed = listed || c.id == r.id;
            check(listed || vrex::runtime::isFullId(r.id));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    inspect(text);
    list(text);
    return 0;
}
