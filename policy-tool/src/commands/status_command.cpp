// status: the framework's view and the boot's side by side, read under shared
// locks, never written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "adapters/store_records.h"
#include "commands/commands.h"
#include "zorva_scene_document/file_read.h"
#include "zorva_scene_document/document_file.h"
#include "zorva_scene_document/pending_mark.h"
#include "zorva_scene_document/policy_text.h"
#include "zorva_scene_document/rule_lists.h"
#include "commands/policy_list.h"
#include "commands/status_report.h"
#include "vault_record/container_record.h"
#include "vault_store_core/store_core.h"
#include "sysutil/io.h"
#include "sysutil/lock_file.h"
#include "sysutil/text.h"
#include "sysutil/unique_fd.h"

namespace policy_tool {

namespace {

using zorva::scene::Container;

// The policy text is read up to the bound the core library reads it to.
constexpr std::size_t kMaxPolicyTextBytes = 64u * 1024 * 1024;
// The kernel's table is shown as one read of it, as "read" shows it.
constexpr std::size_t kKernelReadBytes = 4096;
// How long status looks for the changes that set the containers' switches,
// and how many entries it reads at most; past either, "-".
constexpr std::chrono::seconds kHistoryTime{2};
constexpr std::size_t kHistoryEntries = 100000;

// Takes the lock at `path` shared. A missing lock directory or file means no
// writer has taken the lock since it was made: nothing to wait for, and
// nothing is created for it. False after a line on standard error.
bool lock_shared(vrex::sys::FileLock &lock, const char *path, const char *what, std::chrono::milliseconds wait) {
    if (path == nullptr)
        return true;
    vrex::sys::LockOptions options{wait, /*makeDirectory=*/false, /*shared=*/true, /*create=*/false};
    const vrex::sys::LockResult locked = lock.acquire(path, options);
    if (std::string warning = vrex::sys::lockWarningText(path, locked); !warning.empty())
        std::fprintf(stderr, "Warning: %s\n", warning.c_str());
    if (locked.ok() || locked.failed == vrex::sys::LockStep::MissingDirectory ||
        locked.failed == vrex::sys::LockStep::MissingFile)
        return true;
    std::fprintf(stderr, "Failed to lock %s: %s\n", what, vrex::sys::lockFailureText(path, locked).c_str());
    return false;
}

std::string switches(const std::optional<Container> &c) {
    if (!c)
        return "-";
    return std::to_string(c->status) + ":" + std::to_string(c->exectl) + ":" + std::to_string(c->netctl) + ":" +
           std::to_string(c->filectl);
}

// The switches in list's words beside the numbers: "4:1:0:1
// SOFTMODE/ENABLED/DISABLED/ENABLED"; a value a byte cannot hold is named
// by its number alone.
std::string switches_named(const std::optional<Container> &c) {
    if (!c)
        return "-";
    const auto byte = [](int value) { return static_cast<std::uint8_t>(value); };
    const auto fits = [](int value) { return value >= 0 && value <= 255; };
    if (!fits(c->status) || !fits(c->exectl) || !fits(c->netctl) || !fits(c->filectl))
        return switches(c);
    return switches(c) + " " + global_switch_name(byte(c->status)) + "/" + control_switch_name(byte(c->exectl)) + "/" +
           control_switch_name(byte(c->netctl)) + "/" + control_switch_name(byte(c->filectl));
}

// A container without an entry or a record has every switch 0 in force.
Container or_zero(const std::optional<Container> &c) { return c ? *c : Container{}; }

// A side without a record enforces nothing, as one whose global switch is 0
// does, whatever controls it keeps for later (clear leaves the document's).
bool same_in_force(const StatusRow &row) {
    if (or_zero(row.document) == or_zero(row.store))
        return true;
    return (!row.store && row.document->status == 0) || (!row.document && row.store->status == 0);
}

void compare_row(StatusRow &row, std::vector<Disagreement> &out) {
    row.agree = same_in_force(row);
    if (row.agree)
        return;
    const std::string write = "container-policy-tool write -p " + row.id + ":";
    if (!row.store) {
        out.push_back({row.id, "the scene document has " + switches(row.document) + ", the store has no record",
                       write + switches(row.document) + " records the document's in the store"});
    } else if (!row.document) {
        out.push_back({row.id, "the store has " + switches(row.store) + ", the scene document has no entry",
                       write + switches(row.store) + " adds it to the document, or container-policy-tool remove " +
                           row.id + " drops it"});
    } else {
        out.push_back({row.id,
                       "the scene document has " + switches(row.document) + ", the store " + switches(row.store),
                       write + switches(row.document) + " puts the document's in force everywhere (" + write +
                           switches(row.store) + " the store's)"});
    }
}

// Reads the scene document's part of the report; false when it cannot tell.
bool read_document(const ToolPaths &paths, StatusReport &report, std::map<std::string, StatusRow> &rows) {
    using namespace zorva::scene;
    auto policy = loadPolicy(paths.document);
    if (!policy) {
        std::fprintf(stderr, "Cannot read the scene document: %s\n", policy.error().chain().c_str());
        return false;
    }
    auto module = findModule(policy.value(), kContainerModuleType);
    if (!module) {
        std::fprintf(stderr, "The scene document %s has no container module\n", paths.document);
        return false;
    }
    for (const Variable &var : module.value()->variables) {
        // The first entry of a name is the one the framework reads.
        if (const Container *c = var.value.containerValue(); c != nullptr && !rows.contains(var.name))
            rows[var.name].document = *c;
    }
    for (const char *name : zorva::scene::kRuleLists) {
        auto var = findVariable(policy.value(), name);
        const auto *list = var ? var.value()->value.stringList() : nullptr;
        report.lists.emplace_back(std::strrchr(name, '.') + 1,
                                  list ? std::optional<std::size_t>(list->size()) : std::nullopt);
    }
    if (paths.pendingMark != nullptr) {
        report.pending = deploymentPending(paths.pendingMark);
        if (report.pending)
            report.disagreements.push_back(
                {"", std::string("a deployment of the policy text is pending (") + paths.pendingMark + " exists)",
                 "the framework's next rule change deploys the whole policy"});
    }
    if (paths.policyText == nullptr)
        return true;
    auto rendered = generatePolicyText(policy.value());
    if (!rendered) {
        std::fprintf(stderr, "Cannot render the scene document's policy text: %s\n", rendered.error().chain().c_str());
        return false;
    }
    auto deployed = readRegularFileIfPresent(paths.policyText, kMaxPolicyTextBytes);
    if (!deployed) {
        std::fprintf(stderr, "Cannot read the policy text: %s\n", deployed.error().chain().c_str());
        return false;
    }
    report.policyText = !deployed.value().present                         ? PolicyTextState::Missing
                        : deployed.value().bytes == rendered.value().text ? PolicyTextState::Matches
                                                                          : PolicyTextState::Differs;
    // A host where no rule was ever added has no policy text, and nothing in
    // the document for one to deploy: that is no disagreement.
    bool anyRule = false;
    for (const auto &list : report.lists)
        anyRule = anyRule || list.second.value_or(0) > 0;
    if (report.policyText == PolicyTextState::Differs || (report.policyText == PolicyTextState::Missing && anyRule))
        report.disagreements.push_back(
            {"",
             std::string("the policy text ") + paths.policyText +
                 (report.policyText == PolicyTextState::Missing ? " is missing"
                                                                : " is not the scene document's rendering"),
             "the framework's next rule change writes and deploys it"});
    return true;
}

// Reads the store's records into the rows; false when it cannot tell.
bool read_store(const ToolPaths &paths, std::map<std::string, StatusRow> &rows) {
    // A missing store holds no record; one that cannot be read says why.
    const StoreRecords loaded = StoreRecords::load(paths.store);
    if (!loaded.ok()) {
        std::fprintf(stderr, "Cannot read the store %s\n", paths.store);
        return false;
    }
    if (loaded.issues().blockWrites()) {
        // A record it could not read may be the one a container has.
        std::fprintf(stderr, "Cannot tell: the store %s holds lines it could not read or an id twice\n", paths.store);
        return false;
    }
    for (const _ContainerPolicy &p : loaded.records()) {
        rows[std::string(id_of(p))].store =
            Container{p.global_switch, p.exec_control, p.network_control, p.file_protection};
    }
    return true;
}

// One read of a kernel file, as "read" shows it: the text ends at its first
// NUL byte. nullopt with errno set when it cannot be opened or read.
std::optional<std::string> read_kernel_file(const char *path) {
    vrex::sys::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[kKernelReadBytes];
    const ssize_t n = vrex::sys::readOnce(fd.get(), buffer, sizeof buffer);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, strnlen(buffer, static_cast<std::size_t>(n)));
}

void read_kernel(const ToolPaths &paths, StatusReport &report) {
    vrex::sys::UniqueFd fd(::open(paths.kernel, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char buffer[kKernelReadBytes];
    const ssize_t n = fd ? vrex::sys::readOnce(fd.get(), buffer, sizeof buffer) : -1;
    if (n < 0) {
        report.kernelError = std::string(fd ? "read " : "open ") + paths.kernel + ": " + std::strerror(errno);
        report.kernelTable = KernelTableState::Missing;
        return;
    }
    // The table's text ends at its first NUL byte, as "read" shows it.
    report.kernelText = std::string(buffer, strnlen(buffer, static_cast<std::size_t>(n)));
    report.kernelTable = n == 0 ? KernelTableState::Empty : KernelTableState::Present;
}

// A mount point: the file system at the path is not its parent's. A tmpfs
// or a bind mount standing in for the security file system counts as well.
bool mount_point(const char *path) {
    struct stat at {};
    struct stat parent {};
    const std::string up = std::string(path) + "/..";
    return ::stat(path, &at) == 0 && ::stat(up.c_str(), &parent) == 0 && at.st_dev != parent.st_dev;
}

// The module counts as loaded while its directory and status file are there;
// what the status file says is shown, not judged.
void read_module(const ToolPaths &paths, StatusReport &report) {
    if (paths.moduleStatus == nullptr)
        return;
    KernelModule &module = report.module;
    module.judged = true;
    module.mounted = paths.securityfs == nullptr || mount_point(paths.securityfs);
    // Without the file system, what is found at the path is not the kernel's.
    struct stat st {};
    module.present = module.mounted && (::stat(paths.moduleStatus, &st) == 0 || (errno != ENOENT && errno != ENOTDIR));
    if (module.present)
        module.status = read_kernel_file(paths.moduleStatus);
}

// What leaves the containers unenforced whatever the document and the store
// say: one line for the first cause found (an unmounted file system hides
// the module, a missing module the table).
void judge_kernel(const ToolPaths &paths, const std::map<std::string, StatusRow> &rows, StatusReport &report) {
    const KernelModule &module = report.module;
    if (module.judged && !module.mounted) {
        report.disagreements.push_back(
            {"",
             std::string("the kernel security file system is not mounted at ") + paths.securityfs +
                 ": nothing is enforced",
             std::string("mount -t securityfs securityfs ") + paths.securityfs + " mounts it"});
        return;
    }
    if (module.judged && !module.present) {
        report.disagreements.push_back(
            {"",
             std::string("the framework's kernel module is not loaded (") + paths.moduleStatus +
                 " is missing): nothing is enforced",
             "load the framework's kernel module, then container-policy-tool sync sends it the store's policies"});
        return;
    }
    std::size_t protectedCount = 0;
    for (const auto &[id, row] : rows)
        if ((row.document && row.document->status != 0) || (row.store && row.store->status != 0))
            ++protectedCount;
    if (report.kernelTable == KernelTableState::Present || protectedCount == 0)
        return;
    report.disagreements.push_back(
        {"",
         std::string("the kernel's policy table ") +
             (report.kernelTable == KernelTableState::Empty ? std::string(paths.kernel) + " is empty"
                                                            : "cannot be read (" + report.kernelError + ")") +
             " while the store or the scene document protects " + std::to_string(protectedCount) + " container" +
             (protectedCount == 1 ? "" : "s"),
         "container-policy-tool sync sends the store's policies to the kernel"});
}

}  // namespace

std::optional<StatusReport> read_status(const ToolPaths &paths, const std::vector<std::string> &only,
                                        const std::map<std::string, std::string> &names) {
    // Every lock taken in the one order that sysutil/lock_file.h gives, shared.
    vrex::sys::FileLock documentLock, tableLock, storeLock;
    const std::string storeLockPath = std::string(paths.store) + vault::kLockSuffix;
    if (!lock_shared(documentLock, paths.document ? paths.documentLock : nullptr, "the scene document", paths.wait) ||
        !lock_shared(tableLock, paths.lock, "the kernel policy table", paths.wait) ||
        !lock_shared(storeLock, storeLockPath.c_str(), "the store", paths.wait))
        return std::nullopt;
    StatusReport report;
    std::map<std::string, StatusRow> rows;
    if (paths.document != nullptr && !read_document(paths, report, rows))
        return std::nullopt;
    if (!read_store(paths, rows))
        return std::nullopt;
    read_kernel(paths, report);
    read_module(paths, report);
    judge_kernel(paths, rows, report);
    const std::set<std::string> wanted(only.begin(), only.end());
    for (const std::string &id : wanted)
        rows[id];
    std::vector<Disagreement> containers;
    for (auto &[id, row] : rows) {
        if (!wanted.empty() && !wanted.contains(id))
            continue;
        row.id = id;
        if (auto found = names.find(id); found != names.end())
            row.name = found->second;
        compare_row(row, containers);
        report.rows.push_back(std::move(row));
    }
    containers.insert(containers.end(), report.disagreements.begin(), report.disagreements.end());
    report.disagreements = std::move(containers);
    return report;
}

void add_last_changes(StatusReport &report, ChangeEntries &entries, const HistoryBounds &bounds) {
    std::vector<std::string> ids;
    for (const StatusRow &row : report.rows)
        ids.push_back(row.id);
    const std::map<std::string, LastChange> found = last_changes(entries, ids, bounds);
    for (StatusRow &row : report.rows)
        if (auto last = found.find(row.id); last != found.end())
            row.lastChange = last->second;
}

std::string status_text(const StatusReport &report) {
    std::string out;
    if (report.module.judged) {
        std::string shown = report.module.status.value_or("");
        while (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        out += !report.module.mounted   ? "Kernel module: not seen (the kernel security file system is not mounted)\n"
               : !report.module.present ? "Kernel module: not loaded\n"
               : report.module.status   ? "Kernel module: loaded, status " + vrex::sys::escaped(shown) + "\n"
                                        : std::string("Kernel module: loaded, status unreadable\n");
    }
    char line[1024];
    std::snprintf(line, sizeof line, "%-64s  %-41s  %-41s  %-5s  %-20s  %-16s  %s\n", "CONTAINER", "DOCUMENT", "STORE",
                  "AGREE", "SET AT", "SET BY", "NAME");
    out += line;
    for (const StatusRow &row : report.rows) {
        // A document's id is hand-editable text, and who set a container's
        // switches is the journal's text: escaped, so that neither can end
        // the row or reach the terminal raw.
        const std::string at = row.lastChange ? iso_utc(row.lastChange->atUsec) : "-";
        const std::string by = row.lastChange ? vrex::sys::escapedAsciiPrefix(row.lastChange->by, 256) : "-";
        std::snprintf(line, sizeof line, "%-64s  %-41s  %-41s  %-5s  %-20s  %-16s  ",
                      vrex::sys::escapedPrefix(row.id, 128).c_str(), switches_named(row.document).c_str(),
                      switches_named(row.store).c_str(), row.agree ? "yes" : "NO", at.c_str(), by.c_str());
        out.append(line).append(vrex::sys::escapedAsciiPrefix(row.name, 128)).push_back('\n');
    }
    if (!report.lists.empty()) {
        out += "Rule lists:";
        for (const auto &[name, size] : report.lists)
            out += " " + name + " " + (size ? std::to_string(*size) : std::string("(absent)"));
        out += "\n";
    }
    if (report.policyText != PolicyTextState::NotRead) {
        out += std::string("Pending deployment: ") + (report.pending ? "yes" : "no") + "\n";
        out += std::string("Deployed policy text: ") +
               (report.policyText == PolicyTextState::Matches   ? "the document's rendering"
                : report.policyText == PolicyTextState::Missing ? "missing"
                                                                : "differs from the document's rendering") +
               "\n";
    }
    if (report.kernelTable == KernelTableState::Empty) {
        out += "Kernel table: empty\n";
    } else {
        out += "Kernel table:\n";
        out += report.kernelText ? vrex::sys::escaped(*report.kernelText) : "(" + report.kernelError + ")";
        out += "\n";
    }
    for (const Disagreement &d : report.disagreements)
        out += "Disagreement: " + (d.id.empty() ? "" : "container " + vrex::sys::escapedPrefix(d.id, 128) + ": ") +
               vrex::sys::escaped(d.what) + "; " + vrex::sys::escaped(d.mend) + "\n";
    return out;
}

std::string status_json(const StatusReport &report) {
    using json = nlohmann::ordered_json;
    const auto view = [](const std::optional<Container> &c) -> json {
        if (!c)
            return nullptr;
        return {{"status", c->status}, {"exectl", c->exectl}, {"netctl", c->netctl}, {"filectl", c->filectl}};
    };
    json doc = {{"containers", json::array()}};
    for (const StatusRow &row : report.rows)
        doc["containers"].push_back({{"id", row.id},
                                     {"name", row.name.empty() ? json(nullptr) : json(row.name)},
                                     {"document", view(row.document)},
                                     {"store", view(row.store)},
                                     {"agree", row.agree},
                                     {"set_at", row.lastChange ? json(iso_utc(row.lastChange->atUsec)) : json(nullptr)},
                                     {"set_by", row.lastChange ? json(row.lastChange->by) : json(nullptr)}});
    json lists = json::object();
    for (const auto &[name, size] : report.lists)
        lists[name] = size ? json(*size) : json(nullptr);
    doc["rule_lists"] = lists;
    doc["pending_deployment"] = report.pending;
    doc["policy_text"] = report.policyText == PolicyTextState::Matches   ? "matches"
                         : report.policyText == PolicyTextState::Differs ? "differs"
                         : report.policyText == PolicyTextState::Missing ? "missing"
                                                                         : "not read";
    doc["kernel_table"] = report.kernelText ? json(*report.kernelText) : json(nullptr);
    doc["kernel_table_state"] = report.kernelTable == KernelTableState::Present ? "present"
                                : report.kernelTable == KernelTableState::Empty ? "empty"
                                                                                : "missing";
    doc["kernel_module"] = report.module.judged
                               ? json{{"present", report.module.present},
                                      {"status", report.module.status ? json(*report.module.status) : json(nullptr)}}
                               : json(nullptr);
    doc["disagreements"] = json::array();
    for (const Disagreement &d : report.disagreements)
        doc["disagreements"].push_back(
            {{"container", d.id.empty() ? json(nullptr) : json(d.id)}, {"what", d.what}, {"mend", d.mend}});
    // Text the document or the runtime gave that is not UTF-8 is replaced, not thrown on.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

int cmd_status(int argc, char **argv, const ToolPaths &paths) {
    bool json = false;
    const char *metrics = nullptr;
    std::vector<std::string> words;
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--json") {
            json = true;
        } else if (word == "--metrics" && i + 1 < argc && metrics == nullptr) {
            metrics = argv[++i];
        } else if (word.starts_with("-")) {
            std::fputs("Unknown option\n", stderr);
            return 2;
        } else {
            words.emplace_back(word);
        }
    }
    RuntimeNames runtime = runtime_of(paths);
    std::optional<std::vector<std::string>> ids =
        words.empty() ? std::vector<std::string>() : resolve_container_words(words, runtime);
    if (!ids)
        return 2;
    std::optional<StatusReport> report = read_status(paths, *ids, runtime.names());
    if (!report)
        return 2;
    // Read after the locks are let go: the journal is no part of the views
    // compared, and a slow one must not keep writers waiting.
    if (paths.changeEntries != nullptr && !report->rows.empty()) {
        const HistoryBounds bounds{std::chrono::steady_clock::now() + kHistoryTime, kHistoryEntries};
        std::vector<std::string> wanted;
        for (const StatusRow &row : report->rows)
            if (row.id.size() == vrex::record::kContainerIdLength && vrex::record::allHexDigits(row.id))
                wanted.push_back(row.id);
        if (std::unique_ptr<ChangeEntries> entries = wanted.empty() ? nullptr : paths.changeEntries(wanted))
            add_last_changes(*report, *entries, bounds);
    }
    if (metrics != nullptr && !write_metrics_file(metrics, status_metrics(*report)))
        return 2;
    const std::string text = json ? status_json(*report) : status_text(*report);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        vrex::sys::printError("Failed to write to standard output", errno != 0 ? errno : EIO);
        return 2;
    }
    return report->disagreements.empty() ? 0 : 1;
}

}  // namespace policy_tool
