// Errors of the QUIC transport; the texts are what a user may read in the activity log.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::quic {

enum class QuicErrc
{
    Handshake = 1,       // the QUIC or TLS handshake failed
    VersionNegotiation,  // the peer speaks none of the versions we offered
    PeerClosed,          // the peer closed the connection
    IdleTimeout,         // nothing arrived for the idle timeout
    Protocol,            // the peer broke the QUIC protocol
    Library,             // ngtcp2 or GnuTLS failed on their own (allocation, setup)
};
const std::error_category& QuicCategory();
inline std::error_code make_error_code(QuicErrc e) { return {static_cast<int>(e), QuicCategory()}; }

}  // namespace p2p::quic

template <>
struct std::is_error_code_enum<p2p::quic::QuicErrc> : std::true_type
{};
