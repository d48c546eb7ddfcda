// Text helpers of the converter's reading of a line, shared by its files:
// the pieces of a log entry joined, ASCII lowered for the kinds' names, and
// a hostile line's excerpt for a log entry.
#pragma once

#include "base/event_text.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vrex::converter_text {

// The parts joined in one string, allocated once.
inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (auto p : parts)
        total += p.size();
    std::string text;
    text.reserve(total);
    for (auto p : parts)
        text.append(p);
    return text;
}

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalsLowered(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lowerAscii(text[i]) != lower[i])
            return false;
    return true;
}

inline void lowerInto(std::string_view text, std::string &out) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = lowerAscii(text[i]);
}

// The start of a logged excerpt of a hostile line, escaped.
inline std::string excerpt(std::string_view line) {
    constexpr std::size_t kExcerpt = 256;
    std::string text = escaped(line.substr(0, kExcerpt));
    if (line.size() > kExcerpt)
        text.append("...");
    return text;
}

}  // namespace vrex::converter_text
