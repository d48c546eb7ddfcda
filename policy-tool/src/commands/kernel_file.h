// What the commands that read or write the kernel's status file, or print a
// result, share.
#pragma once

#include <string_view>

namespace policy_tool {

// Said after the failed open of the kernel's status file when nothing stands
// at its path: the kernel module makes the file while it is loaded.
void explain_missing_kernel(const char *kernel_path);

// Writes the text to standard output and flushes it: 0, or -1 after the
// failure is reported. For commands whose output is their result: output
// that went nowhere (a full disk, a closed descriptor) is a failure.
int put_output(std::string_view text);

}  // namespace policy_tool
