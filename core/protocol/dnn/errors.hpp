// Error codes of the DNN wire format: decode failures, the unknown message type, over-long lines.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

namespace dnn {

enum class Errc
{
    Syntax = 1,   // the text is not exactly one JSON value
    WrongKind,    // a field holds a JSON value of the wrong kind
    UnknownType,  // a well-formed message whose type is not "nodelist"
    LineTooLong,  // a line grew past MaxLineLength before its line feed
};

const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

}  // namespace dnn

template <>
struct std::is_error_code_enum<dnn::Errc> : std::true_type
{};
