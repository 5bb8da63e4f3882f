// Errors of the AutoNAT client: answers it cannot use.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::autonat {

enum class AutonatErrc
{
    TooLarge = 1,     // an answer over MaxMessageLength
    Malformed,        // bytes that are not an AutoNAT message, or a bad length prefix
    WrongType,        // a message that is not a DIAL_RESPONSE
    MissingResponse,  // a DIAL_RESPONSE without its dialResponse or its status
    UnknownStatus,    // a status the protocol does not define
    NoAnswer,         // the server closed the stream without answering
};
const std::error_category& AutonatCategory();
inline std::error_code make_error_code(AutonatErrc e) { return {static_cast<int>(e), AutonatCategory()}; }

}  // namespace p2p::autonat

template <>
struct std::is_error_code_enum<p2p::autonat::AutonatErrc> : std::true_type
{};
