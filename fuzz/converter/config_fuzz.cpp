// Feeds arbitrary bytes to the configuration parser: it must never crash,
// whatever it accepts must be a usable setting, and each warning it gives is
// one line on standard error (a newline or control byte in a line is
// escaped, not passed on).
#include "program/config.h"
#include "program/config_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 16))
        return 0;
    std::vector<std::string> warnings;
    vrex::Config config = vrex::parseConfig(std::string_view(reinterpret_cast<const char *>(data), size), &warnings);
    // The two log paths are never set empty, and no value holds a NUL byte
    // (it would cut the path short at the system call).
    if (config.inputLog.empty() || config.outputLog.empty())
        __builtin_trap();
    // A stop is always bounded, and below the service manager's own limit.
    if (config.stopTimeout < std::chrono::seconds(1) || config.stopTimeout > vrex::kLongestStopTimeout)
        __builtin_trap();
    for (const std::string *value : {&config.inputLog, &config.outputLog, &config.positionFile})
        if (value->find('\0') != std::string::npos)
            __builtin_trap();
    for (const std::string &warning : warnings) {
        const std::string line = vrex::findingLine(vrex::ConfigFinding::Warning, warning);
        if (line.find('\n') != line.size() - 1 || line.find('\x1b') != std::string::npos ||
            line.find('\r') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
