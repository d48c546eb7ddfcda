// Feeds bytes to the scene policy document reader and writer, against
// independent references. The reader must read as the reference reader does
// (the text into nlohmann's tree, then the tree into the model): the same
// model, or both refused, for the same reason where the text is JSON.
// Whatever reads must be written exactly as nlohmann's dump(2) writes the
// same tree, and read back to the same document: a difference is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reference/json_reference.h"
#include "zorva_scene_document/document_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    using namespace zorva::scene;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (!reference::readingDifference(bytes).empty())
        std::abort();
    auto policy = parsePolicy(bytes);
    if (!policy)
        return 0;
    auto text = dumpPolicy(policy.value());
    if (!text)
        std::abort();
    Json tree = policy.value();
    if (tree.dump(2) + "\n" != text.value())
        std::abort();
    auto again = parsePolicy(text.value());
    if (!again)
        std::abort();
    // The read-only module flags are not written, so compare dumps.
    auto textAgain = dumpPolicy(again.value());
    if (!textAgain || textAgain.value() != text.value())
        std::abort();
    return 0;
}
