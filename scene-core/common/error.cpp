/*
 * Maps error kinds to public result codes and builds the Error chain: a list of messages whose
 * first entry is the outermost context and whose last is the message the error was created with.
 * The kind is fixed at construction and context never changes it, so code() reflects the innermost
 * error. Errors made by foreign or fromErrno have no kind and give ZORVA_SCENE_ERR_SYSTEM.
 */
#include "zorva_scene_document/error.h"

#include "sysutil/io.h"

namespace zorva::scene {

// No default: a kind added without its code does not compile (-Wswitch).
zorva_scene_result codeForKind(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::InvalidArgument:
        return ZORVA_SCENE_ERR_INVALID_ARGUMENT;
    case ErrorKind::AddNodeFailed:
        return ZORVA_SCENE_ERR_ADD_CONTAINER;
    case ErrorKind::NotFound:
    // Several kinds share one code, here and below; callers can tell them apart only by the chain
    // text.
    case ErrorKind::VariableNotFound:
        return ZORVA_SCENE_ERR_NOT_FOUND;
    case ErrorKind::PermissionDenied:
        return ZORVA_SCENE_ERR_PERMISSION_DENIED;
    case ErrorKind::PolicyGenerateFailed:
        return ZORVA_SCENE_ERR_POLICY_GENERATE;
    case ErrorKind::PolicyFileWriteFailed:
        return ZORVA_SCENE_ERR_POLICY_WRITE;
    case ErrorKind::CompileInitFailed:
        return ZORVA_SCENE_ERR_COMPILE_INIT;
    case ErrorKind::DeployFailed:
        return ZORVA_SCENE_ERR_DEPLOY;
    case ErrorKind::CompileSectionFailed:
        return ZORVA_SCENE_ERR_COMPILE_SECTION;
    case ErrorKind::SendPolicyFailed:
        return ZORVA_SCENE_ERR_SEND_POLICY;
    case ErrorKind::DynamicVariableFailed:
        return ZORVA_SCENE_ERR_DYNAMIC_VARIABLE;
    case ErrorKind::LockTimedOut:
        return ZORVA_SCENE_ERR_LOCK_TIMEOUT;
    case ErrorKind::StoreNotRecorded:
        return ZORVA_SCENE_ERR_NOT_RECORDED;
    case ErrorKind::UndoIncomplete:
        return ZORVA_SCENE_ERR_NOT_RESTORED;
    case ErrorKind::InvalidPolicy:
    case ErrorKind::ModuleNotFound:
    case ErrorKind::VariableTypeMismatch:
    case ErrorKind::PluginManagerFailed:
        return ZORVA_SCENE_ERR_INVALID_POLICY;
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return ZORVA_SCENE_ERR_INVALID_POLICY;
}

Error::Error(ErrorKind kind, std::string message) : kind_(kind) { messages_.push_back(std::move(message)); }

Error Error::foreign(std::string message) {
    Error e;
    e.messages_.push_back(std::move(message));
    return e;
}

Error Error::fromErrno(const std::string &what, int err) {
    // E.g. what "open" with ENOENT gives the chain "open: <text of ENOENT>".
    return Error::foreign(vrex::sys::errorText(err)).context(what);
}

// Callable only on an rvalue, so it chains on a temporary such as
// Error::foreign(...).context(...); the new message is put in front and becomes the outermost.
Error &&Error::context(std::string message) && {
    messages_.insert(messages_.begin(), std::move(message));
    return std::move(*this);
}

std::string Error::chain() const {
    std::string out;
    for (const auto &m : messages_) {
        if (!out.empty())
            out += ": ";
        out += m;
    }
    return out;
}

zorva_scene_result Error::code() const { return kind_ ? codeForKind(*kind_) : ZORVA_SCENE_ERR_SYSTEM; }

}  // namespace zorva::scene
