#include "common/output.h"

#include <cstdio>

namespace zorva::scene {

void printLine(std::string_view line, std::string_view more) noexcept {
    // An empty view may hold a null pointer, which fwrite must not get.
    for (std::string_view part : {line, more})
        if (!part.empty())
            std::fwrite(part.data(), 1, part.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int32_t report(const Error &e) {
    printLine(e.chain());
    return e.code();
}

}  // namespace zorva::scene
