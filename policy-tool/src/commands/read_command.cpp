#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands/commands.h"
#include "commands/kernel_file.h"
#include "sysutil/io.h"
#include "sysutil/unique_fd.h"

namespace policy_tool {
namespace {

// "read" prints one read of the kernel's table, terminated in this buffer.
constexpr std::size_t kReadBufferSize = 4096;

}  // namespace

int cmd_read(const ToolPaths &paths) {
    vrex::sys::UniqueFd fd(::open(paths.kernel, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        std::perror("open");
        explain_missing_kernel(paths.kernel);
        return -1;
    }
    char buffer[kReadBufferSize];
    ssize_t n = vrex::sys::readOnce(fd.get(), buffer, sizeof buffer - 1);
    if (n < 0) {
        std::perror("read");
        return -1;
    }
    buffer[n] = '\0';
    // The table's text ends at its first NUL byte, as it always has.
    std::string text = "Current policies:\n";
    text.append(buffer).append("\n");
    return put_output(text);
}

}  // namespace policy_tool
