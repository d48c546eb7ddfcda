/*
 * Builds the overlong-line warning text and resets a LineSplitter's held state.
 */
#include "follow/line_splitter.h"

namespace vrex {

std::string overlongLineWarning(std::size_t limit, std::string_view source) {
    std::string text = "Dropping a line longer than " + std::to_string(limit) + " bytes in ";
    text.append(source);
    return text;
}

void LineSplitter::skipToNextLine() {
    // Swapping with an empty string frees the held line's memory, not just its length.
    std::string().swap(tail_);
    discarding_ = true;
}

void LineSplitter::reset() {
    std::string().swap(tail_);
    discarding_ = false;
    pending_ = 0;
}

}  // namespace vrex
