// Errors of multiaddress parsing and peer-address splitting.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p {

enum class MultiaddrErrc
{
    InvalidText = 1,  // text that is not a multiaddress; the message says why
    InvalidBinary,    // bytes that are not a multiaddress
    InvalidP2pAddr,   // the address does not end in /p2p/<peer ID>
};
const std::error_category& MultiaddrCategory();
inline std::error_code make_error_code(MultiaddrErrc e) { return {static_cast<int>(e), MultiaddrCategory()}; }

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::MultiaddrErrc> : std::true_type
{};
