// The 69-byte kernel status record of one container and its write to the
// kernel status file. The record and the write are the store's
// (vault_record/container_record.h); the core library keeps its own id rule: any UTF-8
// id of at most 64 bytes.
#pragma once

#include <string>
#include <string_view>

#include "vault_record/container_record.h"
#include "zorva_scene_document/error.h"
#include "vault_store.h"

namespace zorva::scene {

inline constexpr size_t kMaxContainerIdBytes = vrex::record::kContainerIdLength;

// The id, NUL-terminated and zero-padded to 65 bytes, then the container
// status and the three control statuses, one byte each; a status the kernel
// does not know (global 0, 2 or 4, controls 0 to 3) is refused.
Result<_ContainerPolicy> makeKernelRecord(std::string_view id, int32_t status, int32_t exectl, int32_t netctl,
                                          int32_t filectl);

// Opens the existing status file write-only (no create, no truncate) and
// writes the record in one write of exactly 69 bytes.
Status writeKernelRecord(const std::string &path, const _ContainerPolicy &record);

}  // namespace zorva::scene
