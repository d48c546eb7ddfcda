// What the two source files of LogConverter share: the parse of an audit
// line (log_converter.cpp) and the repeat decision and rendering of its
// event (log_converter_output.cpp).
#pragma once

#include "convert/log_converter.h"
#include "base/logger.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vrex {

// Inline in both files: each line's conversion asks it once.
inline bool LogConverter::tracing() const {
    return debugMode_.load(std::memory_order_relaxed) && logger_.isDebugEnabled();
}

namespace converter {

inline constexpr size_t kCacheLimit = kDuplicateCacheLimit;

// The parts joined in one string, allocated once.
inline std::string concat(std::initializer_list<std::string_view> parts) {
    size_t total = 0;
    for (auto p : parts)
        total += p.size();
    std::string text;
    text.reserve(total);
    for (auto p : parts)
        text.append(p);
    return text;
}

}  // namespace converter

}  // namespace vrex
