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

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() { return std::get<0>(v_); }
    const T &value() const { return std::get<0>(v_); }
    T &operator*() { return value(); }
    T *operator->() { return &value(); }
    Error &error() { return std::get<1>(v_); }
    const Error &error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    Error &error() { return *e_; }
    const Error &error() const { return *e_; }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace zorva::scene
