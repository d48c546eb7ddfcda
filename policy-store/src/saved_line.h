// The quick readers of a store line exactly as save writes it (see
// saved_line.cpp); every other line goes to the general line scanner.
#pragma once

#include <cstddef>

#include "vault_store.h"

namespace vault {

// The length of a saved line, newline included, when every switch value is
// one digit, as every valid value is.
inline constexpr size_t kShortLineLength = 119;

// The line (without its newline) exactly as save writes it, with a valid
// identifier and switch values of 1 to 3 digits: true and the record in rec.
bool parseCanonicalLine(const char *line, size_t len, _ContainerPolicy &rec);

// The kShortLineLength bytes at p, newline included, when they are a saved
// line with one-digit values of their sets: true and the record in rec;
// false (rec untouched) otherwise.
bool parseShortLine(const char *p, _ContainerPolicy &rec);

}  // namespace vault
