// What the daemon keeps of its seal between runs, in a file of its own
// beside the position (0600, replaced whole after every seal): the key of
// the epoch now open, and what is needed to seal, after a crash, the lines
// written since the last seal.
//
//   vrex-log-converter seal state
//   stream <32 hex>
//   epoch <E>                       the epoch now open, from 1
//   key <64 hex>                    its key
//   sealed <seq>                    the last seal's seq (0: none yet)
//   start <device> <inode> <offset> where the epoch's first line is
//   previous <seal line>            the last seal line ("-": none yet)
#pragma once

#include "base/file_place.h"
#include "seal/seal_mac.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrex {

struct SealState {
    std::string stream;
    std::uint64_t epoch = 1;
    SealKey key{};
    std::uint64_t sealedSeq = 0;
    FilePlace start;  // where the epoch's first line is
    std::string previousSeal;

    bool operator==(const SealState &) const = default;
};

std::string formatSealState(const SealState &state);
// Exactly what formatSealState writes (the previous seal a seal line of the
// same stream, an epoch from 1); nullopt otherwise.
std::optional<SealState> parseSealState(std::string_view text);

}  // namespace vrex
