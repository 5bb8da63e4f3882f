// Errors of the network layer; their texts are what users read when a connection fails.
#pragma once

#include <system_error>
#include <type_traits>

namespace p2p::network {

enum class NetErrc
{
    DialSelf = 1,      // "dial to self attempted"
    NoAddresses,       // "no addresses": the peer store knows none for the peer
    NoGoodAddresses,   // "no good addresses": none of them can be dialled by this node
    AllDialsFailed,    // "failed to dial <peer>:" with one line per failed address
    DialBackoff,       // "dial backoff": the address failed recently and is held back
    ConnectionFailed,  // "connection failed": no connection to open a stream on
    ResourceLimit,     // "resource limit exceeded"
    Closed,            // "network closed"
};
const std::error_category& NetCategory();
inline std::error_code make_error_code(NetErrc e) { return {static_cast<int>(e), NetCategory()}; }

}  // namespace p2p::network

template <>
struct std::is_error_code_enum<p2p::network::NetErrc> : std::true_type
{};
