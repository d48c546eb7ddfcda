#include "store_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vault {

namespace {

// A fixed buffer: keeping a reason never allocates, so it also serves when
// memory has run out. The store's lines are far shorter.
constexpr size_t kReasonSize = 2048;
thread_local char reason[kReasonSize];

// Cuts a reason that did not fit back to the last whole UTF-8 character
// (escaped ids may hold valid UTF-8).
void trimCut(size_t written) {
    if (written < kReasonSize)
        return;
    size_t end = kReasonSize - 1;
    while (end > 0 && (static_cast<unsigned char>(reason[end - 1]) & 0xC0) == 0x80)
        --end;
    if (end > 0 && static_cast<unsigned char>(reason[end - 1]) >= 0xC0)
        --end;
    reason[end] = '\0';
}

void keep(const char *format, va_list args) {
    if (reason[0] != '\0')
        return;
    int n = std::vsnprintf(reason, kReasonSize, format, args);
    if (n < 0)
        reason[0] = '\0';
    else
        trimCut(static_cast<size_t>(n));
}

}  // namespace

void clearLastError() noexcept { reason[0] = '\0'; }

const char *lastError() noexcept { return reason; }

void reportFailure(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    keep(format, again);
    va_end(again);
    va_end(args);
}

void reportFailureWrapping(const char *line) noexcept {
    std::fprintf(stderr, "%s\n", line);
    char inner[kReasonSize];
    std::memcpy(inner, reason, kReasonSize);
    int n = inner[0] == '\0' ? std::snprintf(reason, kReasonSize, "%s", line)
                             : std::snprintf(reason, kReasonSize, "%s: %s", line, inner);
    if (n < 0)
        reason[0] = '\0';
    else
        trimCut(static_cast<size_t>(n));
}

void reportSystemError(const char *label, int err) noexcept {
    char text[256];
    // The GNU strerror_r returns the text, in `text` or in static storage.
    reportFailure("%s: %s", label, ::strerror_r(err, text, sizeof text));
}

}  // namespace vault
