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

#include "container_record.h"
#include "policy_list.h"
#include "policy_parser.h"
#include "runtime_names.h"
#include "store_core.h"
#include "sysutil/io.h"
#include "sysutil/text.h"
#include "sysutil/unique_fd.h"
#include "tool_journal.h"
#include "usage.h"

namespace policy_tool {
namespace {

constexpr const char *kDefaultProgramName = "container-policy-tool";
// "read" prints one read of the kernel's table, terminated in this buffer.
constexpr std::size_t kReadBufferSize = 4096;

// For each policy in order: its line, one write to the kernel, the success
// line. Stops at the first failed or short write. Returns how many the kernel
// took whole.
std::size_t send_policies(const std::vector<_ContainerPolicy> &policies, const ToolPaths &paths,
                          const KernelWriter &writer) {
    std::size_t written = 0;
    for (const _ContainerPolicy &record : policies) {
        std::printf("Policy: ID=%s, Global=%d, Exec=%d, Net=%d, File=%d\n", record.container_id, record.global_switch,
                    record.exec_control, record.network_control, record.file_protection);
        std::fflush(stdout);  // keep the lines in order with any error that follows
        ssize_t n = writer(paths.kernel, record);
        if (n < 0)
            break;
        if (static_cast<std::size_t>(n) != sizeof record) {
            // The kernel took part of the record: it does not hold this policy.
            std::fprintf(stderr, "write: the kernel took %zd of %zu bytes\n", n, sizeof record);
            break;
        }
        std::puts("Successfully wrote policy to kernel");
        ++written;
    }
    return written;
}

// A container's record in the store as it stands, read quietly; nullopt when
// the store holds none for it, or cannot be read.
using StoredRecord = std::optional<_ContainerPolicy>;
using StoredRecords = std::map<std::string, StoredRecord, std::less<>>;

std::string_view id_of(const _ContainerPolicy &policy) {
    return std::string_view(policy.container_id, strnlen(policy.container_id, vrex::record::kContainerIdLength));
}

// The store's records for the policies' containers as it stands. A store
// that cannot be read holds none.
StoredRecords stored_records(const ToolPaths &paths, const std::vector<_ContainerPolicy> &policies) {
    StoredRecords stored;
    for (const _ContainerPolicy &policy : policies)
        stored.emplace(std::string(id_of(policy)), std::nullopt);
    _ContainerPolicy *raw = nullptr;
    int count = 0;
    vault::LoadIssues issues;
    int rc = vault::load_counted(paths.store, &raw, &count, &issues, /*announce=*/false);
    vrex::sys::MallocPtr<_ContainerPolicy> records(raw);
    for (int i = 0; rc == 0 && i < count; ++i) {
        auto found = stored.find(id_of(records.get()[i]));
        if (found != stored.end())
            found->second = records.get()[i];
    }
    return stored;
}

// The store's records for the policies' containers before anything is
// written: what a failed policy's container gets back in the kernel and the
// store. The file is opened before the first kernel write and read only
// when a record is asked for, which a write that succeeds never does: a save
// puts a new file in its place, and the one held open keeps what the store
// held. A store that cannot be opened or read holds none.
class StoreBefore {
public:
    StoreBefore(const ToolPaths &paths, const std::vector<_ContainerPolicy> &policies) {
        for (const _ContainerPolicy &policy : policies)
            records_.emplace(std::string(id_of(policy)), Entry{});
        // A failure to open is reported now, as the load's it stands for.
        opened_ = vault::open_store(paths.store, store_) > 0;
    }

    // The policy is in the store now: what a later policy for the same
    // container finds.
    void added(const _ContainerPolicy &policy) { records_.find(id_of(policy))->second = Entry{true, policy}; }

    // The record the policy's container gets back.
    StoredRecord previous(const _ContainerPolicy &policy) {
        Entry &entry = records_.find(id_of(policy))->second;
        if (!entry.known)
            read();
        return entry.record;
    }

private:
    struct Entry {
        bool known = false;  // read from the store, or added by this write
        StoredRecord record;
    };

    // Every container this write has not added yet gets what the file held.
    void read() {
        _ContainerPolicy *raw = nullptr;
        int count = 0;
        vault::LoadIssues issues;
        int rc = opened_ ? vault::load_counted_from(store_, &raw, &count, &issues) : -1;
        vrex::sys::MallocPtr<_ContainerPolicy> records(raw);
        for (int i = 0; rc == 0 && i < count; ++i) {
            auto found = records_.find(id_of(records.get()[i]));
            if (found != records_.end() && !found->second.known)
                found->second.record = records.get()[i];
        }
        for (auto &entry : records_)
            entry.second.known = true;
    }

    std::map<std::string, Entry, std::less<>> records_;
    vault::OpenStore store_;
    bool opened_ = false;
};

bool same_record(const StoredRecord &a, const StoredRecord &b) {
    return a ? b && std::memcmp(&*a, &*b, sizeof *a) == 0 : !b;
}

// Puts the store back as it was for the policy's container after a failed
// add: a store that still holds `previous` is left alone (a refused add wrote
// nothing); otherwise `previous` is added again, or the id removed when the
// store held none. True when the store holds `previous`.
bool put_store_back(const ToolPaths &paths, const StoreWriter &store, const _ContainerPolicy &policy,
                    const StoredRecord &previous) {
    StoredRecords now = stored_records(paths, {policy});
    if (same_record(now.begin()->second, previous))
        return true;
    if (previous)
        return store.add(paths.store, &*previous, paths.wait) == 0;
    return store.remove(paths.store, std::string(id_of(policy)).c_str(), paths.wait) == 0;
}

// The store mirrors the kernel: each policy the kernel took is added or
// updated, the other containers' records kept. A policy the store refuses
// (a store that cannot be initialised refuses them all) would be lost at the
// next boot's sync while the kernel holds it now: its container gets back in
// the kernel and the store what the store held for it before this write (in
// the kernel, one with every switch 0 when it held none). Returns how many
// were refused.
std::size_t persist_policies(const _ContainerPolicy *policies, std::size_t count, StoreBefore &before,
                             const ToolPaths &paths, const KernelWriter &writer, const StoreWriter &store,
                             const RecordsBefore &old) {
    if (count == 0)
        return 0;
    const bool ready = vault::init(paths.store) == 0;
    if (!ready)
        std::fputs("Failed to initialize XML library\n", stderr);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const _ContainerPolicy &policy = policies[i];
        if (ready && store.add(paths.store, &policy, paths.wait) == 0) {
            before.added(policy);
            record_write(paths.journal, policy, old[i], false, Outcome::Done, 0);
            continue;
        }
        ++refused;
        const StoredRecord previous = before.previous(policy);
        const _ContainerPolicy inForce =
            previous ? *previous
                     : vrex::record::makeRecord(id_of(policy), vrex::record::kGlobalOff, vrex::record::kControlDisabled,
                                                vrex::record::kControlDisabled, vrex::record::kControlDisabled);
        const bool kernelBack = writer(paths.kernel, inForce) == static_cast<ssize_t>(sizeof inForce);
        const bool storeBack = !ready || put_store_back(paths, store, policy, previous);
        record_write(paths.journal, policy, old[i], false, kernelBack && storeBack ? Outcome::Undone : Outcome::Incomplete,
                     -1);
        if (kernelBack && storeBack) {
            std::fprintf(stderr, "Failed to persist policy %.64s to XML; its previous record is back in the kernel\n",
                         policy.container_id);
            continue;
        }
        std::fprintf(stderr,
                     "Failed to persist policy %.64s to XML; its previous record could not be put back in %s, which "
                     "may still hold the new one; container-policy-tool sync, or the next successful write, puts the "
                     "kernel back in line with the store\n",
                     policy.container_id,
                     !kernelBack && !storeBack ? "the kernel and the store"
                     : kernelBack              ? "the store"
                                               : "the kernel");
    }
    return refused;
}

RuntimeNames runtime_of(const ToolPaths &paths) {
    return RuntimeNames(paths.runtimeSocket ? std::string(paths.runtimeSocket)
                                            : configured_runtime_socket(paths.runtimeConfig),
                        paths.verifyRuntimeSocket);
}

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

// The store is emptied first and the kernel's table only once it is: a store
// that kept its policies would put them all back at the next boot's sync. The
// kernel's file is opened before the store is touched, so that a table that
// cannot be opened leaves both as they were.
int cmd_clear(const ToolPaths &paths) {
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0) {
        record_clear(paths.journal, Outcome::Failed, -1);
        return -1;
    }
    vrex::sys::UniqueFd kernel = vrex::record::openKernel(paths.kernel);
    if (!kernel) {
        vrex::sys::printError("open", errno);
        explain_missing_kernel(paths.kernel);
        record_clear(paths.journal, Outcome::Failed, -1);
        return -1;
    }
    // Without the store's directory there is no store to clear (the store has said so).
    if (vault::init(paths.store) == 0 && vault::clear_all(paths.store, paths.wait) != 0) {
        std::fputs("Failed to clear XML policies; the kernel's policies were not cleared\n", stderr);
        record_clear(paths.journal, Outcome::Failed, -1);
        return -1;
    }
    // A write of zero bytes empties the kernel's table.
    if (vrex::record::printKernelFailure(vrex::record::writeToKernel(std::move(kernel), "", 0), "open", "write")) {
        std::fputs("Failed to clear the kernel's policies; the XML policies were cleared\n", stderr);
        record_clear(paths.journal, Outcome::Incomplete, -1);
        return -1;
    }
    std::puts("All policies cleared from kernel");
    record_clear(paths.journal, Outcome::Done, 0);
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

ssize_t write_kernel_record(const char *kernel_path, const _ContainerPolicy &record) {
    return write_to_kernel(kernel_path, &record, sizeof record);
}

int write_policies(const std::vector<_ContainerPolicy> &policies, bool persist, const ToolPaths &paths,
                   const KernelWriter &writer, const StoreWriter &store) {
    // The kernel write and the store update as one step for other writers.
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0) {
        record_unwritten(paths.journal, policies, 0, RecordsBefore(policies.size()), !persist, -1);
        return -1;
    }
    const RecordsBefore old = records_before(paths.journal, paths.store, policies);
    std::optional<StoreBefore> before;
    if (persist)
        before.emplace(paths, policies);
    std::size_t written = send_policies(policies, paths, writer);
    int status = written == policies.size() ? 0 : -1;
    if (!persist) {
        for (std::size_t i = 0; i < written; ++i)
            record_write(paths.journal, policies[i], old[i], true, Outcome::Done, 0);
        record_unwritten(paths.journal, policies, written, old, true, -1);
        if (status == 0)
            std::puts("XML persistence disabled (--no-xml)");
        return status;
    }
    if (persist_policies(policies.data(), written, *before, paths, writer, store, old) > 0)
        status = -1;
    record_unwritten(paths.journal, policies, written, old, false, -1);
    return status;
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
