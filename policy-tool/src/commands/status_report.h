// What status reads and how it shows it: each container's view in the scene
// document (the framework's) and in the store (what the boot restores),
// whether they agree, and the state of the policy text deployed from the
// document.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorva_scene_document/document_model.h"
#include "tool_context.h"

namespace policy_tool {

struct StatusRow {
    std::string id;
    std::string name;                                 // the runtime's, "" when unknown
    std::optional<zorva::scene::Container> document;  // the document's entry
    std::optional<zorva::scene::Container> store;     // the store's switches, as the same four
    bool agree = true;
    // The newest change that set its switches, from the change journal;
    // none when there is no journal, no such entry, or none within the bounds.
    std::optional<LastChange> lastChange;
};

// One line of what differs and the command that mends it.
struct Disagreement {
    std::string id;  // "" for what is not one container's
    std::string what;
    std::string mend;
};

enum class PolicyTextState { NotRead, Matches, Differs, Missing };

// The kernel's table as status judges it; its layout is the kernel's, and
// is never parsed.
enum class KernelTableState { Present, Empty, Missing };

// Whether the framework's kernel module is there to enforce anything.
struct KernelModule {
    bool judged = false;                // false: no module status file to look at
    bool mounted = true;                // the kernel security file system is mounted
    bool present = false;               // its directory and status file are there
    std::optional<std::string> status;  // the status file's text, as read
};

struct StatusReport {
    std::vector<StatusRow> rows;
    // The four list variables' sizes (nullopt: no such list).
    std::vector<std::pair<std::string, std::optional<std::size_t>>> lists;
    bool pending = false;
    PolicyTextState policyText = PolicyTextState::NotRead;
    // The kernel's table as it reads it, or why it could not be read.
    std::optional<std::string> kernelText;
    std::string kernelError;
    KernelTableState kernelTable = KernelTableState::Missing;
    KernelModule module;
    std::vector<Disagreement> disagreements;
};

// Reads the document, the store, the pending mark and the policy text under
// their locks taken shared, writing nothing. `only`: the ids to show (all
// when empty). nullopt after a line on standard error when it cannot tell.
std::optional<StatusReport> read_status(const ToolPaths &paths, const std::vector<std::string> &only,
                                        const std::map<std::string, std::string> &names);

// Fills each row's lastChange from `entries`, reading newest first within
// `bounds`.
void add_last_changes(StatusReport &report, ChangeEntries &entries, const HistoryBounds &bounds);

std::string status_text(const StatusReport &report);
std::string status_json(const StatusReport &report);
// The metrics in the node exporter's textfile format.
std::string status_metrics(const StatusReport &report);
// Replaces the metrics file at `path` atomically (mode 0644) in its
// directory, reached without following links (sysutil/trusted_dir.h): a link
// on the way, a directory not this user's or writable by a group or others,
// and a target that is a symbolic link or not a regular file of this user
// are refused. False after one line on standard error.
bool write_metrics_file(const std::string &path, const std::string &text);

}  // namespace policy_tool
