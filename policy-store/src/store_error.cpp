#include "vault_store_core/store_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vault {

namespace {

// A fixed buffer: keeping a reason never allocates, so it also serves when
// memory has run out. The store's lines are far shorter.
constexpr size_t kReasonSize = 2048;
thread_local char reason[kReasonSize];

// Makes `text` the reason. `length` is its length when whole: when `text`
// or the buffer holds less, it is cut back to the last whole UTF-8 character
// (escaped ids may hold valid UTF-8).
void setReason(const char *text, size_t length) {
    size_t end = ::strnlen(text, kReasonSize - 1);
    std::memcpy(reason, text, end);
    if (end < length) {
        while (end > 0 && (static_cast<unsigned char>(reason[end - 1]) & 0xC0) == 0x80)
            --end;
        if (end > 0 && static_cast<unsigned char>(reason[end - 1]) >= 0xC0)
            --end;
    }
    reason[end] = '\0';
}

}  // namespace

void clearLastError() noexcept { reason[0] = '\0'; }

const char *lastError() noexcept { return reason; }

void reportFailure(const char *format, ...) noexcept {
    // Formatted once and written in one piece, as fprintf wrote it, so that
    // no other writer's output lands inside the line.
    char line[kReasonSize];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);  // room for the newline
    if (n >= 0 && static_cast<size_t>(n) < sizeof line - 1) {
        line[n] = '\n';
        std::fwrite(line, 1, static_cast<size_t>(n) + 1, stderr);
        line[n] = '\0';
    } else {
        std::vfprintf(stderr, format, again);  // longer than any line of the store
        std::fputc('\n', stderr);
    }
    va_end(again);
    va_end(args);
    if (n >= 0 && reason[0] == '\0')
        setReason(line, static_cast<size_t>(n));
}

void reportFailureWrapping(const char *line) noexcept {
    std::fprintf(stderr, "%s\n", line);
    char wrapped[kReasonSize];
    int n = reason[0] == '\0' ? std::snprintf(wrapped, sizeof wrapped, "%s", line)
                              : std::snprintf(wrapped, sizeof wrapped, "%s: %s", line, reason);
    if (n >= 0)
        setReason(wrapped, static_cast<size_t>(n));
}

void reportSystemError(const char *label, int err) noexcept {
    char text[256];
    // The GNU strerror_r returns the text, in `text` or in static storage.
    reportFailure("%s: %s", label, ::strerror_r(err, text, sizeof text));
}

}  // namespace vault
