// Errors of the relay protocol, besides the statuses a relay or target answers with.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::relay {

enum class RelayErrc
{
    TooLarge = 1,       // a message over MaxMessageLength
    Malformed,          // bytes that are not a relay message, a bad length prefix, a missing field
    UnexpectedMessage,  // a message of the wrong type for the exchange
    NotRelayed,         // an address without /p2p-circuit, or not <relay>/p2p-circuit/p2p/<target>
    NestedRelay,        // an address through more than one relay
};
const std::error_category& RelayCategory();
inline std::error_code make_error_code(RelayErrc e) { return {static_cast<int>(e), RelayCategory()}; }

}  // namespace p2p::relay

template <>
struct std::is_error_code_enum<p2p::relay::RelayErrc> : std::true_type {};
