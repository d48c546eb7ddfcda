// The reason a store call failed, kept for its caller: every refusal or
// failure the store prints on standard error also becomes the calling
// thread's reason, which vault_store_last_error hands out. The printed lines
// stay as they are; the reason is their text without the newline.
#pragma once

#include <cerrno>

namespace vault {

// Empties the calling thread's reason: each exported call starts with it,
// and a call that succeeds ends with it.
void clearLastError() noexcept;
// The calling thread's reason; "" when it has none.
const char *lastError() noexcept;

// Prints the formatted line and a newline on standard error. The first
// failure a call reports is its reason; what follows it is a consequence.
void reportFailure(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Prints `line` on standard error for a step that failed because of the
// failure already reported: the reason becomes "line: <reason>".
void reportFailureWrapping(const char *line) noexcept;
// "label: <text of err>" on standard error, as perror prints it, kept as a
// reason as reportFailure keeps it.
void reportSystemError(const char *label, int err = errno) noexcept;

}  // namespace vault
