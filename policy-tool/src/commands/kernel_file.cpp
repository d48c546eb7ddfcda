/*
 * Helpers for the kernel's policy file and for standard output. write_kernel_record sends one
 * record's bytes in a single write through write_to_kernel, which reports a failure under "open"
 * or "write". When the open failed because the file is missing, explain_missing_kernel adds a hint
 * about the kernel module. put_output writes text to standard output and flushes it, so a failed
 * write shows up at once as -1.
 */
#include "commands/kernel_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "vault_record/container_record.h"
#include "sysutil/io.h"
#include "sysutil/text.h"
#include "tool_context.h"

namespace policy_tool {
namespace {

// Hands bytes to the kernel in one write: the count it took, or -1 after
// reporting the failure under "open" or "write".
ssize_t write_to_kernel(const char *kernel_path, const void *bytes, std::size_t size) {
    vrex::record::KernelWrite sent = vrex::record::writeToKernel(kernel_path, bytes, size);
    if (vrex::record::printKernelFailure(sent, "open", "write")) {
        // The hint follows only an open that failed with ENOENT; a failed write gets just the
        // reported error.
        if (sent.failed == vrex::record::KernelStep::Open && sent.err == ENOENT)
            explain_missing_kernel(kernel_path);
        return -1;
    }
    // The kernel may take fewer bytes than size; this function returns the count and leaves any
    // check to its caller.
    return static_cast<ssize_t>(sent.accepted);
}

}  // namespace

void explain_missing_kernel(const char *kernel_path) {
    struct stat st;
    // lstat does not follow a symlink, so a dangling link counts as present and gets no hint.
    if (::lstat(kernel_path, &st) != 0 && errno == ENOENT)
        std::fprintf(stderr, "%s: %s does not exist: is the vrex kernel module loaded?\n", kDefaultProgramName,
                     vrex::sys::escaped(kernel_path).c_str());
}

int put_output(std::string_view text) {
    // errno is cleared first so that a short write that sets no errno is reported as EIO rather
    // than with a stale code.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return 0;
    vrex::sys::printError("Failed to write to standard output", errno != 0 ? errno : EIO);
    return -1;
}

ssize_t write_kernel_record(const char *kernel_path, const _ContainerPolicy &record) {
    // The record goes out as its raw bytes, sizeof record of them, one record per write.
    return write_to_kernel(kernel_path, &record, sizeof record);
}

}  // namespace policy_tool
