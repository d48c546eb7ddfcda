// The texts read from the files saved beside the position: the seal state
// and the would-deny items; and the seal's verification key and a seal
// line. Each is refused or read back to exactly the text given.
#include "identity/would_deny_items.h"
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
    if (vrex::WouldDenyItems items; items.parse(text) && items.format() != text)
        std::abort();
    return 0;
}
