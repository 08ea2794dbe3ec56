#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

// A value or an error text. The error texts end up in the page as rejections.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    static Result failure(std::string error) {
        Result r;
        r.error_ = std::move(error);
        return r;
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    Result() = default;
    std::optional<T> value_;
    std::string error_;
};

using Status = Result<std::monostate>;
inline Status success() { return Status(std::monostate{}); }

// "<system description> (os error N)", the form every host error from the system takes.
std::string osErrorText(int code);

}  // namespace velmora
