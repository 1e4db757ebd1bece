// The error value that every fallible call returns instead of throwing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sorvel {

class Error {
public:
    // A plain failure: a malformed answer, a local problem.
    static Error plain(std::string text) { return Error(std::move(text), false); }
    // The server answered and said no (a status from 300 to 499): a plain
    // failure that keeps the status, since some refusals are the user's to
    // mend rather than a fault.
    static Error refused(int status, std::string text) {
        Error e(std::move(text), false);
        e.status_ = status;
        return e;
    }
    // The server could not be reached: no answer, a time-out, or a 5xx.
    static Error netErr(const Error& cause) { return Error(cause.text_, true); }
    // A write found the disk full: the one local failure that the user can
    // mend by himself, so it is told apart.
    static Error noSpace(std::string text) {
        Error e(std::move(text), false);
        e.noSpace_ = true;
        return e;
    }
    // Adds context in front. The result is never a netErr: only the error
    // itself, not one wrapped inside it, decides how it is shown.
    static Error wrap(const std::string& context, const Error& inner) {
        return Error(context + ": " + inner.text_, false);
    }

    const std::string& text() const { return text_; }
    bool isNetErr() const { return net_; }
    bool isNoSpace() const { return noSpace_; }
    // The status of a refusal; 0 for every other failure.
    int refusalStatus() const { return status_; }

private:
    Error(std::string text, bool net) : text_(std::move(text)), net_(net) {}
    std::string text_;
    bool net_;
    bool noSpace_ = false;
    int status_ = 0;
};

// An error, or nothing on success.
using MaybeError = std::optional<Error>;

// A value, or the error that prevented it.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }
    MaybeError errorOrNone() const { return ok() ? MaybeError{} : MaybeError{error()}; }

private:
    std::variant<T, Error> v_;
};

}  // namespace sorvel
