// A value or an error: the one way new code returns a failure. The error type
// is a parameter; plain code takes the default, a message (with the context
// of each caller prefixed, outermost first, as "outer: inner"); a library
// with error kinds of its own (the core library's result codes) names its
// own type. Functions whose results callers outside this system rely on
// (exported C functions, the converter's writer) keep their bool and int
// results.
#pragma once

#include "sysutil/io.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vrex::sys {

// The default error: one line of text naming what failed and why.
class Failure {
public:
    explicit Failure(std::string message) : message_(std::move(message)) {}
    // A failed system call: `what` followed by the text of errno `err`.
    static Failure fromErrno(const std::string &what, int err) { return Failure(what + ": " + errorText(err)); }

    // Prefixes the message with the caller's context: "context: message".
    Failure &&context(const std::string &outer) && {
        message_ = outer + ": " + message_;
        return std::move(*this);
    }
    const std::string &message() const { return message_; }

private:
    std::string message_;
};

template <typename T, typename E = Failure>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() { return std::get<0>(v_); }
    const T &value() const { return std::get<0>(v_); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    E &error() { return std::get<1>(v_); }
    const E &error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    E &error() { return *e_; }
    const E &error() const { return *e_; }

private:
    std::optional<E> e_;
};

// Success or an error, with no value.
template <typename E = Failure>
using Status = Result<void, E>;

}  // namespace vrex::sys
