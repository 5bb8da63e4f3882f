// Errors of the identify protocol.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::identify {

enum class IdentifyErrc
{
    TooLarge = 1,      // a message over MaxMessageLength
    Malformed,         // bytes that are not an identify message, or a bad length prefix
    TooManyAddrs,      // more listen addresses than MaxListenAddrs
    TooManyProtocols,  // more protocols than MaxProtocols
    BadKey,            // the public key does not decode
    KeyMismatch,       // the public key is not the remote peer's
};
const std::error_category& IdentifyCategory();
inline std::error_code make_error_code(IdentifyErrc e) { return {static_cast<int>(e), IdentifyCategory()}; }

}  // namespace p2p::identify

template <>
struct std::is_error_code_enum<p2p::identify::IdentifyErrc> : std::true_type
{};
