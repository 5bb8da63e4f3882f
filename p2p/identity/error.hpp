// Errors of keys, multihashes, CIDs and peer IDs.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p {

enum class IdentityErrc
{
    InvalidKey = 1,    // key bytes that are not a valid libp2p key encoding
    UnsupportedKey,    // a key type this node cannot use for the requested operation
    InvalidMultihash,  // malformed multihash bytes
    InvalidCid,        // malformed CID bytes or text
    InvalidPeerId,     // bytes or text that are not a peer ID
    NoEmbeddedKey,     // a hashed peer ID, from which the public key cannot be recovered
};
const std::error_category& IdentityCategory();
inline std::error_code make_error_code(IdentityErrc e) { return {static_cast<int>(e), IdentityCategory()}; }

inline Error MakeError(IdentityErrc code, std::string text) { return Error(make_error_code(code), std::move(text)); }

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::IdentityErrc> : std::true_type
{};
