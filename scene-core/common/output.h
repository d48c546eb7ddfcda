// Diagnostic lines of the library: one line each on standard output, flushed
// at once so that they interleave correctly with the caller's own output.
#pragma once

#include <cstdint>
#include <string_view>

#include "zorva_scene_document/error.h"

namespace zorva::scene {

// Writes `line` followed by `more` as one line. Allocates nothing, so it
// serves also when memory has run out.
void printLine(std::string_view line, std::string_view more = {}) noexcept;

// Prints the error's line (its chain) and gives its code.
int32_t report(const Error &e);

}  // namespace zorva::scene
