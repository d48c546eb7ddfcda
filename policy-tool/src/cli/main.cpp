// container-policy-tool: the administrator's command line over the kernel's
// container policy table, the store file and the scene document.
#include "zorva_scene_document/fixed_paths.h"
#include "cli/policy_tool.h"
#include "vault_store_core/store_core.h"

// Only the paths set up here differ from a test's; the options are all read in run.
int main(int argc, char **argv) {
    policy_tool::prepare_standard_streams();
    policy_tool::ToolPaths paths{vault::kDefaultStorePath, vrex::record::kKernelStatusPath,
                                 vrex::record::kKernelTableLockPath};
    paths.journal = &vrex::journal::systemSink();
    paths.document = zorva::scene::kDocumentPath;
    paths.documentLock = zorva::scene::kDocumentLockPath;
    paths.policyText = zorva::scene::kPolicyTextPath;
    paths.pendingMark = zorva::scene::kPendingMarkPath;
    paths.securityfs = vrex::record::kSecurityFsPath;
    paths.moduleStatus = zorva::scene::kKernelPolicyStatusPath;
    // changeEntries takes a function, open_journal_entries, not a path.
    paths.changeEntries = policy_tool::open_journal_entries;
    // With requireRoot false, refuse_unless_root lets every command through for any user.
    paths.requireRoot = true;
    // run's -1 reaches the shell as 255, since only the low eight bits of an exit status survive.
    return policy_tool::run(argc, argv, paths);
}
