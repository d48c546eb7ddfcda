/*
 * Implements the record vocabulary's out-of-line parts: the identifier check through a
 * compile-time byte table, the text-to-switch parser and the kernel write. The path form of
 * writeToKernel opens the file, then hands the descriptor to the descriptor form, so both report
 * in one KernelWrite shape. printKernelFailure prints only Open and Write failures.
 */
#include "vault_record/container_record.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sysutil/io.h"
#include "sysutil/unique_fd.h"

namespace vrex::record {

namespace {

// The digit rule as a table: one load per character in the save loop's check.
struct HexTable {
    bool digit[256] = {};
    // Built at compile time from isHexDigit over all 256 byte values, so it agrees with
    // allHexDigits byte for byte.
    constexpr HexTable() {
        for (int c = 0; c < 256; ++c)
            digit[c] = isHexDigit(static_cast<char>(c));
    }
};
constexpr HexTable kHex;

}  // namespace

bool isValidContainerId(const char *id) {
    if (id == nullptr)
        return false;
    for (size_t i = 0; i < kContainerIdLength; ++i)
        if (!kHex.digit[static_cast<unsigned char>(id[i])])
            return false;  // a NUL is not a hexadecimal digit: the scan ends there
    // After 64 digits, the 65th byte must end the string: 65 hexadecimal characters fail.
    return id[kContainerIdLength] == '\0';
}

std::string allowedSwitchValues(Switch s) {
    return std::string(switchName(s)) + (s == Switch::Global ? " takes 0, 2 or 4" : " takes 0 to 3");
}

std::optional<uint8_t> parseSwitchValue(Switch s, std::string_view text) {
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Leading zeros are allowed; any value past 255 is out of every set.
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking inside the loop keeps value from overflowing on long input: "0002" gives 2,
        // while "300" stops at 300.
        if (value > 255)
            return std::nullopt;
    }
    if (!isSwitchValue(s, value))
        return std::nullopt;
    return static_cast<uint8_t>(value);
}

sys::UniqueFd openKernel(const char *path) { return sys::UniqueFd(::open(path, O_WRONLY | O_CLOEXEC)); }

KernelWrite writeToKernel(const char *path, const void *bytes, size_t size) {
    sys::UniqueFd fd = openKernel(path);
    if (!fd)
        return {KernelStep::Open, errno, 0};
    return writeToKernel(std::move(fd), bytes, size);
}

KernelWrite writeToKernel(sys::UniqueFd fd, const void *bytes, size_t size) {
    // A short count is not a failure here; it returns in accepted.
    ssize_t n = sys::writeOnce(fd.get(), bytes, size);
    if (n < 0)
        return {KernelStep::Write, errno, 0};
    // The bytes already reached the kernel, so their count stays with the close's errno.
    if (fd.close() != 0)
        return {KernelStep::Close, errno, static_cast<size_t>(n)};
    return {KernelStep::None, 0, static_cast<size_t>(n)};
}

bool printKernelFailure(const KernelWrite &sent, const char *openLabel, const char *writeLabel) {
    if (sent.failed == KernelStep::Open)
        sys::printError(openLabel, sent.err);
    else if (sent.failed == KernelStep::Write)
        sys::printError(writeLabel, sent.err);
    else
        return false;
    return true;
}

}  // namespace vrex::record
