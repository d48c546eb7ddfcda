// The seal's texts read from files: the seal state (beside the position),
// the verification key and a seal line. Each is refused or read back to
// exactly the text given.
#include "seal/seal_mac.h"
#include "seal/seal_state.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto state = vrex::parseSealState(text); state && vrex::formatSealState(*state) != text)
        std::abort();
    if (auto key = vrex::parseVerificationKey(text); key && vrex::formatVerificationKey(*key) != text)
        std::abort();
    if (auto seal = vrex::parseSealLine(text)) {
        const std::string prefix = vrex::sealLinePrefix(seal->seq, seal->stream, seal->epoch, seal->records);
        if (prefix.size() != seal->prefixLength || vrex::sealLine(prefix, seal->mac) != text)
            std::abort();
    }
    return 0;
}
