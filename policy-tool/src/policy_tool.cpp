#include "policy_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.h"
#include "vault_record/container_record.h"
#include "policy_list.h"
#include "policy_parser.h"
#include "runtime_names.h"
#include "scene_entry.h"
#include "vault_store_core/store_core.h"
#include "sysutil/io.h"
#include "sysutil/text.h"
#include "sysutil/unique_fd.h"
#include "tool_journal.h"
#include "usage.h"
#include "write_command.h"

namespace policy_tool {
namespace {

constexpr const char *kDefaultProgramName = "container-policy-tool";
// "read" prints one read of the kernel's table, terminated in this buffer.
constexpr std::size_t kReadBufferSize = 4096;
int cmd_write(int argc, char **argv, const ToolPaths &paths) {
    WriteArgs args;
    if (std::optional<int> status = parse_write_options(argc, argv, args))
        return *status;
    SpecResult parsed;
    try {
        RuntimeNames runtime = runtime_of(paths);
        const std::optional<std::string> policies = resolve_policy_ids(args.spec, runtime);
        if (!policies)
            return 1;
        parsed = parse_policy_arg(*policies);
    } catch (const std::exception &) {
        // Out of memory while copying the policy argument: nothing was written.
        std::fputs("Failed to parse policy\n", stderr);
        return 1;
    }
    if (!parsed.ok()) {
        std::fwrite(parsed.error.data(), 1, parsed.error.size(), stderr);
        std::fputs("Failed to parse policy\n", stderr);
        return 1;
    }
    return write_policies(parsed.policies, args.persist, paths, write_kernel_record);
}

// Said after the failed open of the kernel's status file when nothing stands
// at its path: the kernel module makes the file while it is loaded.
void explain_missing_kernel(const char *kernel_path) {
    struct stat st;
    if (::lstat(kernel_path, &st) != 0 && errno == ENOENT)
        std::fprintf(stderr, "%s: %s does not exist: is the vrex kernel module loaded?\n", kDefaultProgramName,
                     vrex::sys::escaped(kernel_path).c_str());
}

// Hands bytes to the kernel in one write: the count it took, or -1 after
// reporting the failure under "open" or "write".
ssize_t write_to_kernel(const char *kernel_path, const void *bytes, std::size_t size) {
    vrex::record::KernelWrite sent = vrex::record::writeToKernel(kernel_path, bytes, size);
    if (vrex::record::printKernelFailure(sent, "open", "write")) {
        if (sent.failed == vrex::record::KernelStep::Open && sent.err == ENOENT)
            explain_missing_kernel(kernel_path);
        return -1;
    }
    return static_cast<ssize_t>(sent.accepted);
}

// Writes the text to standard output and flushes it: 0, or -1 after the
// failure is reported. For commands whose output is their result: output
// that went nowhere (a full disk, a closed descriptor) is a failure.
int put_output(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return 0;
    vrex::sys::printError("Failed to write to standard output", errno != 0 ? errno : EIO);
    return -1;
}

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

// The containers a clear takes out: each the store holds, with its record,
// and each with an entry in the document, with the entry it is left with
// (global switch 0, controls kept). Read quietly: a store that cannot be read
// names none (its clear then fails and says why).
std::vector<ClearedContainer> cleared_containers(const ToolPaths &paths, std::optional<SceneDocument> &document) {
    std::vector<ClearedContainer> cleared;
    std::map<std::string, std::size_t, std::less<>> at;
    _ContainerPolicy *raw = nullptr;
    int count = 0;
    vault::LoadIssues issues;
    const int rc = vault::load_counted(paths.store, &raw, &count, &issues, /*announce=*/false);
    vrex::sys::MallocPtr<_ContainerPolicy> records(raw);
    for (int i = 0; rc == 0 && i < count; ++i) {
        const std::string id(id_of(records.get()[i]));
        if (at.emplace(id, cleared.size()).second)
            cleared.push_back({id, records.get()[i], std::nullopt});
    }
    if (!document)
        return cleared;
    for (auto &[id, entry] : document->entries()) {
        auto found = at.find(id);
        if (found == at.end()) {
            found = at.emplace(id, cleared.size()).first;
            cleared.push_back({id, std::nullopt, std::nullopt});
        }
        cleared[found->second].after = vrex::journal::Switches{0, entry.exectl, entry.netctl, entry.filectl};
    }
    return cleared;
}

// The document's containers are switched off first, then the store is
// emptied, and the kernel's table only once both are: a store that kept its
// policies would put them all back at the next boot's sync, and a document
// that kept them on would be shown by status as protection the kernel no
// longer has. A later step that fails puts the document back. The kernel's
// file is opened before anything is touched, so that a table that cannot be
// opened leaves all three as they were.
int cmd_clear(const ToolPaths &paths) {
    // The document's lock is the first of all (sysutil/lock_file.h).
    std::optional<SceneDocument> document;
    // A host without the framework's document has nothing there to keep in
    // step: clear empties the store and the kernel's table as it always has.
    struct stat st {};
    const bool noDocument = paths.document == nullptr || (::lstat(paths.document, &st) != 0 && errno == ENOENT);
    if (!noDocument) {
        document = SceneDocument::open(paths);
        if (!document) {
            record_clear(paths.journal, {}, Outcome::Failed, -1);
            return -1;
        }
    }
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0) {
        record_clear(paths.journal, cleared_containers(paths, document), Outcome::Failed, -1);
        return -1;
    }
    const std::vector<ClearedContainer> cleared = cleared_containers(paths, document);
    vrex::sys::UniqueFd kernel = vrex::record::openKernel(paths.kernel);
    if (!kernel) {
        vrex::sys::printError("open", errno);
        explain_missing_kernel(paths.kernel);
        record_clear(paths.journal, cleared, Outcome::Failed, -1);
        return -1;
    }
    // The document's containers keep their controls and rules; only the
    // global switch goes to 0, as the kernel will hold nothing for them.
    bool switchedOff = false;
    if (document) {
        for (auto [id, entry] : document->entries()) {
            if (entry.status == vrex::record::kGlobalOff)
                continue;
            entry.status = vrex::record::kGlobalOff;
            document->set(id, entry);
            switchedOff = true;
        }
        if (switchedOff && !document->save()) {
            record_clear(paths.journal, cleared, Outcome::Failed, -1);
            return -1;
        }
    }
    // Puts the document back after a later step failed: Undone when it is
    // back (or was never changed), Incomplete when it could not be.
    const auto document_back = [&] { return !switchedOff || document->restore(); };
    // Without the store's directory there is no store to clear (the store has said so).
    if (vault::init(paths.store) == 0 && vault::clear_all(paths.store, paths.wait) != 0) {
        const bool back = document_back();
        std::fputs("Failed to clear XML policies; the kernel's policies were not cleared\n", stderr);
        record_clear(paths.journal, cleared,
                     !switchedOff ? Outcome::Failed
                     : back       ? Outcome::Undone
                                  : Outcome::Incomplete,
                     -1);
        return -1;
    }
    // A write of zero bytes empties the kernel's table.
    if (vrex::record::printKernelFailure(vrex::record::writeToKernel(std::move(kernel), "", 0), "open", "write")) {
        // The kernel still enforces its table: the document says so again.
        document_back();
        std::fputs("Failed to clear the kernel's policies; the XML policies were cleared\n", stderr);
        record_clear(paths.journal, cleared, Outcome::Incomplete, -1);
        return -1;
    }
    std::puts("All policies cleared from kernel");
    record_clear(paths.journal, cleared, Outcome::Done, 0);
    return 0;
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

int cmd_sync(const ToolPaths &paths) {
    const int status = sync_unrecorded(paths);
    record_sync(paths.journal, status == 0 ? Outcome::Done : Outcome::Failed, status);
    return status;
}

int cmd_list(int argc, char **argv, const ToolPaths &paths) {
    bool json = false;
    if (argc == 3 && std::strcmp(argv[2], "--json") == 0)
        json = true;
    else if (argc > 2)
        return unknown_option(argv[0]);

    _ContainerPolicy *raw = nullptr;
    int count = 0;
    // "list" prints nothing but the table or the JSON on standard output.
    int rc = vault::load(paths.store, &raw, &count, /*announce=*/false);
    vrex::sys::MallocPtr<_ContainerPolicy> policies(raw);
    if (rc != 0) {
        std::fputs("Failed to load policies from XML\n", stderr);
        return -1;
    }
    // The names are asked for only when there is something to name.
    RuntimeNames runtime = runtime_of(paths);
    const std::map<std::string, std::string> names = count > 0 ? runtime.names() : std::map<std::string, std::string>();
    const bool named = count > 0 && runtime.containers() != nullptr;
    std::string text = json ? format_policy_json(policies.get(), count, named ? &names : nullptr)
                            : format_policy_table(policies.get(), count, named ? &names : nullptr);
    return put_output(text);
}

int dispatch(int argc, char **argv, const ToolPaths &paths) {
    const char *prog = argv[0];
    if (argc < 2) {
        print_usage(prog);
        return 1;
    }
    std::string_view command = argv[1];
    if (command == "write")
        return cmd_write(argc, argv, paths);
    if (command == "list")
        return cmd_list(argc, argv, paths);
    if (command == "status")
        return cmd_status(argc, argv, paths);
    if (command == "remove")
        return cmd_remove(argc, argv, paths);
    if (command == "read" || command == "clear" || command == "sync" || command == "help") {
        if (argc > 2)
            return unknown_option(prog);
        if (command == "read")
            return cmd_read(paths);
        if (command == "clear")
            return cmd_clear(paths);
        if (command == "sync")
            return cmd_sync(paths);
        print_usage(prog);
        return 0;
    }
    std::fprintf(stderr, "Unknown command: %s\n", vrex::sys::escaped(argv[1]).c_str());
    return usage_error(prog);
}

}  // namespace

RuntimeNames runtime_of(const ToolPaths &paths) {
    return RuntimeNames(paths.runtimeSocket ? std::string(paths.runtimeSocket)
                                            : configured_runtime_socket(paths.runtimeConfig),
                        paths.verifyRuntimeSocket, paths.store);
}

ssize_t write_kernel_record(const char *kernel_path, const _ContainerPolicy &record) {
    return write_to_kernel(kernel_path, &record, sizeof record);
}

void prepare_standard_streams() {
    vrex::sys::reserveStandardDescriptors();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

int run(int argc, char **argv, const ToolPaths &paths) {
    char fallback[] = "container-policy-tool";
    char *fallbackArgv[] = {fallback, nullptr};
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        argc = 1;
        argv = fallbackArgv;
    }
    try {
        ToolPaths bound = paths;
        std::vector<char *> rest;
        if (std::optional<int> status = answer_help_or_version(argc, argv))
            return *status;
        if (std::optional<int> status = take_leading_options(argc, argv, bound, rest))
            return *status;
        const int count = static_cast<int>(rest.size());
        rest.push_back(nullptr);
        return dispatch(count, rest.data(), bound);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", kDefaultProgramName, e.what());
        return -1;
    }
}

}  // namespace policy_tool
