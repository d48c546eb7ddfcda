// The exported functions' boundary: every failure prints its one diagnostic
// line and gives its code, and no exception leaves the library.
#pragma once

#include <cstdint>

#include "zorva_scene_document/error.h"

namespace zorva::scene {

// Prints the line of the exception being handled ("out of memory",
// "unexpected failure: <what>"). Call only from a catch block.
void reportCurrentException() noexcept;

// Runs `body` and gives its result; an exception becomes its line and
// `failureCode`.
template <typename F>
int32_t atBoundary(int32_t failureCode, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        reportCurrentException();
    }
    return failureCode;
}

}  // namespace zorva::scene
