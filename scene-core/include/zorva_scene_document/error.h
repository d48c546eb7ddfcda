// Errors of the core library: a kind (or none, for operating-system, file and
// parse errors) and a chain of context messages, outermost first. The chain
// is printed once, at the exported boundary, and its innermost error selects
// the result code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sysutil/result.h"
#include "zorva_scene_container.h"

namespace zorva::scene {

// The library's own error kinds. Each gives one result code of the public
// header (codeForKind).
enum class ErrorKind : uint8_t {
    InvalidArgument,
    InvalidPolicy,
    AddNodeFailed,
    NotFound,
    VariableNotFound,
    VariableTypeMismatch,
    PermissionDenied,
    PolicyGenerateFailed,
    PolicyFileWriteFailed,
    CompileInitFailed,
    DeployFailed,
    CompileSectionFailed,
    SendPolicyFailed,
    DynamicVariableFailed,
    PluginManagerFailed,
    ModuleNotFound,
    // A lock was held by another caller past its bound.
    LockTimedOut,
    // The policy store refused a status change, or could not be reached.
    StoreNotRecorded,
    // A step of a status change failed and putting the earlier steps back
    // failed too.
    UndoIncomplete,
};

// Result code of an error whose innermost kind is `kind`.
zorva_scene_result codeForKind(ErrorKind kind);

class Error {
public:
    // An error of the library's own kind.
    Error(ErrorKind kind, std::string message);
    // An operating-system, file or parse error (result code 1).
    static Error foreign(std::string message);
    // A failed system call: `what` followed by the text of errno `err`.
    static Error fromErrno(const std::string &what, int err);

    // Wraps the error in an outer context message.
    Error &&context(std::string message) &&;

    const std::optional<ErrorKind> &kind() const { return kind_; }
    const std::vector<std::string> &messages() const { return messages_; }
    // The messages joined by ": ", outermost first.
    std::string chain() const;
    // The innermost error's code: codeForKind for our kinds, else
    // ZORVA_SCENE_ERR_SYSTEM.
    zorva_scene_result code() const;

private:
    Error() = default;
    std::optional<ErrorKind> kind_;
    std::vector<std::string> messages_;
};

// A value or an error of the library.
template <typename T>
using Result = vrex::sys::Result<T, Error>;
using Status = vrex::sys::Status<Error>;

}  // namespace zorva::scene
