// Error values and Result<T>: every operation returns its error beside its result, never throws.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace p2p {

// An error code plus the text a user may read. The text, when set, replaces the code's message;
// With() prefixes context the way lower layers report where something failed.
class Error
{
public:
    Error() = default;
    explicit Error(std::error_code code) : code_(code) {}
    Error(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

    [[nodiscard]] const std::error_code& Code() const { return code_; }
    [[nodiscard]] std::string Message() const { return text_.empty() ? code_.message() : text_; }
    // Returns a copy whose message reads "context: <message>".
    [[nodiscard]] Error With(std::string_view context) const
    {
        std::string text(context);
        text += ": ";
        text += Message();
        return Error(code_, std::move(text));
    }
    // For the %v verb of the formatter.
    [[nodiscard]] std::string String() const { return Message(); }

    friend bool operator==(const Error& a, const std::error_code& b) { return a.code_ == b; }

private:
    std::error_code code_;
    std::string text_;
};

// Generic errors that every layer may return; layers add their own categories.
enum class Errc
{
    Internal = 1,   // a bug: an exception escaped or an invariant broke
    Closed,         // the object was closed before or during the operation
    Timeout,        // a named time limit ran out
    LimitExceeded,  // a named size or count bound was exceeded
    InvalidArgument,
};
const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

// An error with a text of its own under the given code.
inline Error MakeError(Errc code, std::string text) { return Error(make_error_code(code), std::move(text)); }

struct Unexpected
{
    Error error;
};

// Result<T> mirrors std::expected's member names so it can become std::expected later.
template <typename T>
class [[nodiscard]] Result
{
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Unexpected u) : state_(std::in_place_index<1>, std::move(u.error)) {}
    Result(Error e) : state_(std::in_place_index<1>, std::move(e)) {}

    [[nodiscard]] bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() &
    {
        assert(has_value());
        return std::get<0>(state_);
    }
    const T& value() const&
    {
        assert(has_value());
        return std::get<0>(state_);
    }
    T&& value() &&
    {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    [[nodiscard]] const Error& error() const
    {
        assert(!has_value());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Unexpected u) : error_(std::move(u.error)), ok_(false) {}
    Result(Error e) : error_(std::move(e)), ok_(false) {}

    [[nodiscard]] bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const { assert(ok_); }
    [[nodiscard]] const Error& error() const
    {
        assert(!ok_);
        return error_;
    }

private:
    Error error_;
    bool ok_ = true;
};

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::Errc> : std::true_type
{};
