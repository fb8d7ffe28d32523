#pragma once
// Value-or-error results for system calls: the OS error is translated once,
// here at the boundary, into an errno code and a short text.
#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace platform {

struct Error {
    int code = 0;         // errno value, or 0 for errors of our own
    std::string message;  // what failed, for logs and lastError texts

    static Error fromErrno(std::string what, int err = errno) { return Error{err, std::move(what)}; }
};

template <typename T>
class ErrorOr {
public:
    ErrorOr(T value) : state_(std::move(value)) {}
    ErrorOr(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T release() { return std::move(std::get<0>(state_)); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

struct Ok {};
using Status = ErrorOr<Ok>;

}  // namespace platform
