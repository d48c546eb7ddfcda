#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "adapters/tool_journal.h"
#include "commands/commands.h"
#include "commands/kernel_file.h"
#include "vault_store_core/store_core.h"

namespace policy_tool {
namespace {

// What stands at a path that is not a regular file, for a message.
const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "a special file";
}

int sync_unrecorded(const ToolPaths &paths) {
    if (vault::init(paths.store) != 0) {
        std::fputs("Failed to initialize XML library\n", stderr);
        return -1;
    }
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0)
        return -1;
    // Only a missing file means there is nothing to sync; anything else at
    // the path is named and fails, so that the boot unit shows it.
    struct stat st;
    if (::stat(paths.store, &st) != 0) {
        if (errno == ENOENT) {
            std::puts("XML file does not exist, nothing to sync");
            return 0;
        }
        std::perror("stat");
        std::fputs("Failed to sync XML policies to kernel\n", stderr);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "XML file %s is %s, not a regular file\n", paths.store, file_kind(st.st_mode));
        std::fputs("Failed to sync XML policies to kernel\n", stderr);
        return -1;
    }
    if (vault::sync_to_kernel(paths.store, paths.kernel) != 0) {
        explain_missing_kernel(paths.kernel);
        std::fputs("Failed to sync XML policies to kernel\n", stderr);
        return -1;
    }
    std::puts("Successfully synced XML policies to kernel");
    return 0;
}

}  // namespace

int cmd_sync(const ToolPaths &paths) {
    const int status = sync_unrecorded(paths);
    record_sync(paths.journal, status == 0 ? Outcome::Done : Outcome::Failed, status);
    return status;
}

}  // namespace policy_tool
