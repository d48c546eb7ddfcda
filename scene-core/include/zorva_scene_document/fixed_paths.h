// The paths of the installed system that the core library uses. The
// operations take theirs from a context (defaultStatusContext,
// defaultRuleContext), so that tests run them on temporary files.
#pragma once

#include <string_view>

namespace zorva::scene {

// The scene policy document.
inline constexpr const char *kDocumentPath = "/etc/zorva-scene/scene/zorva_container.json";
// The document's lock. It was a flock on the document's directory, which
// any user can open and so hold for ever; it is now a file of its own.
inline constexpr const char *kDocumentLockPath = "/run/vrex/zorva-scene-document.lock";
// The policy text generated from the document, and the mark of a deployment
// of it that has not completed.
inline constexpr const char *kPolicyTextPath = "/etc/zorva-scene/policy/zorva_container.policy";
inline constexpr const char *kPendingMarkPath = "/etc/zorva-scene/policy/zorva_container.policy.pending";
// The kernel module's status file, which chooses the full deployment's call.
inline constexpr const char *kKernelPolicyStatusPath = "/sys/kernel/security/vrex/status";
// The product information file, which may select the plugin manager's
// directory.
inline constexpr const char *kProductInfoPath = "/etc/.productinfo";
// The only callers: the zorva daemon's two installed paths.
inline constexpr std::string_view kDaemonExecutables[] = {"/sbin/zorva-daemon", "/usr/sbin/zorva-daemon"};

// The kernel's container table and its lock are shared with the store and
// the tool: vrex::record::kKernelStatusPath and kKernelTableLockPath.

}  // namespace zorva::scene
