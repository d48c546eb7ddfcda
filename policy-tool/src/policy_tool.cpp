#include "policy_tool.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

namespace policy_tool {
namespace {

constexpr const char *kDefaultProgramName = "container-policy-tool";
// "read" prints one read of the kernel's table, terminated in this buffer.
constexpr std::size_t kReadBufferSize = 4096;
// The longest wait for a lock that --wait accepts: a day.
constexpr double kMaxWaitSeconds = 86400;

void print_usage(const char *prog) {
    std::printf("VREX Container Policy Tool\n");
    std::printf("Usage:\n");
    std::printf("  %s write -p <policy>           Write specific policy\n", prog);
    std::printf("  %s read                        Read current policies\n", prog);
    std::printf("  %s clear                       Clear all policies\n", prog);
    std::printf("  %s sync                        Sync XML policies to kernel\n", prog);
    std::printf("  %s help                        Show this help message\n", prog);
    std::printf("  %s list [--json]               List policies stored in XML\n", prog);
    std::printf("\nOptions before the command:\n");
    std::printf("  --wait <seconds>              Wait at most this long for a lock (default 30)\n");
    std::printf("  --runtime-socket <path>       The container runtime's API socket, for container names\n");
    std::printf("                                (default: runtime_socket of %s)\n", kConverterConfigPath);
    std::printf("\nOptions for write command:\n");
    std::printf("  -p, --policy <spec>           Specify policy in format: id:global:exec:net:file\n");
    std::printf("                                Multiple policies separated by semicolon\n");
    std::printf("  -n, --no-xml                  Do not persist to XML (only write to sysfs)\n");
    std::printf("\nPolicy format examples:\n");
    std::printf("  Single: a1b2c3...:4:1:0:1\n");
    std::printf("  Multiple: id1:4:1:0:1;id2:0:0:0:0;id3:2:1:1:1\n");
    std::printf("  With the runtime answering, a container name or an id prefix of at least\n");
    std::printf("  12 hex digits in place of the id: web1:4:1:0:1\n");
    std::printf("\nSwitch values:\n");
    std::printf("  Global: 0=OFF, 2=ON, 4=SOFTMODE\n");
    std::printf("  Exec/Net/File: 0 to 3 (0=DISABLED, 1=ENABLED)\n");
}

int unknown_option(const char *prog) {
    std::fputs("Unknown option\n", stderr);
    print_usage(prog);
    return 1;
}

struct WriteArgs {
    const char *spec = nullptr;
    bool persist = true;
};

// The options of "write", from the command word on. Gives the exit status
// when the command ends here (help, or a usage error), else nullopt with
// args filled in.
std::optional<int> parse_write_options(int argc, char **argv, WriteArgs &args) {
    const char *prog = argv[0];
    static const option kLongOptions[] = {
        {"policy", required_argument, nullptr, 'p'},
        {"no-xml", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Options start after the command word: hand getopt the arguments from
    // "write" on, on a copy it may permute.
    std::vector<char *> words(argv + 1, argv + argc);
    words.push_back(nullptr);
    int count = argc - 1;
    optind = 0;  // full restart, so that run() can be called more than once
    opterr = 0;  // "Unknown option" is our own message
    int c;
    while ((c = getopt_long(count, words.data(), "p:hn", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'p':
            // A second spec would silently replace the first.
            if (args.spec != nullptr) {
                std::fputs("option -p given more than once\n", stderr);
                print_usage(prog);
                return 1;
            }
            args.spec = optarg;
            break;
        case 'n':
            args.persist = false;
            break;
        case 'h':
            print_usage(prog);
            return 0;
        default:
            return unknown_option(prog);
        }
    }
    // A stray word (an unquoted ';' split by the shell, a second spec) is
    // refused rather than silently dropped.
    if (optind < count)
        return unknown_option(prog);
    if (args.spec == nullptr) {
        std::fputs("Error: -p, --policy option is required for write command\n", stderr);
        print_usage(prog);
        return 1;
    }
    return std::nullopt;
}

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
                             const ToolPaths &paths, const KernelWriter &writer, const StoreWriter &store) {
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

// Hands bytes to the kernel in one write: the count it took, or -1 after
// reporting the failure under "open" or "write".
ssize_t write_to_kernel(const char *kernel_path, const void *bytes, std::size_t size) {
    vrex::record::KernelWrite sent = vrex::record::writeToKernel(kernel_path, bytes, size);
    if (vrex::record::printKernelFailure(sent, "open", "write"))
        return -1;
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
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0)
        return -1;
    vrex::sys::UniqueFd kernel = vrex::record::openKernel(paths.kernel);
    if (!kernel) {
        vrex::sys::printError("open", errno);
        return -1;
    }
    // Without the store's directory there is no store to clear (the store has said so).
    if (vault::init(paths.store) == 0 && vault::clear_all(paths.store, paths.wait) != 0) {
        std::fputs("Failed to clear XML policies; the kernel's policies were not cleared\n", stderr);
        return -1;
    }
    // A write of zero bytes empties the kernel's table.
    if (vrex::record::printKernelFailure(vrex::record::writeToKernel(std::move(kernel), "", 0), "open", "write")) {
        std::fputs("Failed to clear the kernel's policies; the XML policies were cleared\n", stderr);
        return -1;
    }
    std::puts("All policies cleared from kernel");
    return 0;
}

int cmd_sync(const ToolPaths &paths) {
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
        std::fputs("Failed to sync XML policies to kernel\n", stderr);
        return -1;
    }
    std::puts("Successfully synced XML policies to kernel");
    return 0;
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

// The seconds of "--wait": a decimal number from 0 to kMaxWaitSeconds.
std::optional<std::chrono::milliseconds> parse_wait(std::string_view text) {
    double seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0) ||
        seconds > kMaxWaitSeconds)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// Takes the options before the command ("--wait SECONDS", "--wait=SECONDS",
// "--runtime-socket PATH", "--runtime-socket=PATH", each at most once) off
// the front of the command line into paths; the words left, program name
// first, go to `rest`. Gives the exit status when a value is refused.
std::optional<int> take_leading_options(int argc, char **argv, ToolPaths &paths, std::vector<char *> &rest) {
    rest.assign(argv, argv + argc);
    bool waitSeen = false, socketSeen = false;
    while (rest.size() >= 2) {
        std::string_view word = rest[1];
        const bool wait = word == "--wait" || word.substr(0, 7) == "--wait=";
        const bool socket = word == "--runtime-socket" || word.substr(0, 17) == "--runtime-socket=";
        if (!wait && !socket)
            return std::nullopt;
        const std::string_view name = wait ? "--wait" : "--runtime-socket";
        std::optional<std::string_view> value;
        size_t used = 1;
        if (word.size() > name.size()) {
            value = word.substr(name.size() + 1);
        } else if (rest.size() >= 3) {
            value = rest[2];
            used = 2;
        }
        if (std::exchange(wait ? waitSeen : socketSeen, true)) {
            std::fprintf(stderr, "%s given more than once\n", std::string(name).c_str());
            print_usage(argv[0]);
            return 1;
        }
        if (wait) {
            std::optional<std::chrono::milliseconds> parsed = value ? parse_wait(*value) : std::nullopt;
            if (!parsed) {
                std::fprintf(stderr, "Invalid --wait value: seconds from 0 to %.0f are accepted\n", kMaxWaitSeconds);
                print_usage(argv[0]);
                return 1;
            }
            paths.wait = *parsed;
        } else {
            if (!value || value->empty()) {
                std::fputs("--runtime-socket needs the runtime's API socket\n", stderr);
                print_usage(argv[0]);
                return 1;
            }
            // Points into argv, which outlives the run.
            paths.runtimeSocket = value->data();
        }
        rest.erase(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(used));
    }
    return std::nullopt;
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
    print_usage(prog);
    return 1;
}

}  // namespace

ssize_t write_kernel_record(const char *kernel_path, const _ContainerPolicy &record) {
    return write_to_kernel(kernel_path, &record, sizeof record);
}

int write_policies(const std::vector<_ContainerPolicy> &policies, bool persist, const ToolPaths &paths,
                   const KernelWriter &writer, const StoreWriter &store) {
    // The kernel write and the store update as one step for other writers.
    vrex::sys::FileLock lock;
    if (vault::lockKernelTable(lock, paths.lock, paths.wait) != 0)
        return -1;
    std::optional<StoreBefore> before;
    if (persist)
        before.emplace(paths, policies);
    std::size_t written = send_policies(policies, paths, writer);
    int status = written == policies.size() ? 0 : -1;
    if (!persist) {
        if (status == 0)
            std::puts("XML persistence disabled (--no-xml)");
        return status;
    }
    if (persist_policies(policies.data(), written, *before, paths, writer, store) > 0)
        status = -1;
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
