// Errors of the TLS secure channel; the texts are what a user may read in the activity log.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::tls {

enum class TlsErrc
{
    Handshake = 1,     // the TLS handshake failed (alert, protocol error, closed connection)
    BadCertificate,    // the peer's certificate is missing, expired, or not properly self-signed
    BadExtension,      // the libp2p key extension is missing or malformed
    BadSignature,      // the identity signature over the certificate key is wrong
    PeerIdMismatch,    // the peer authenticated as someone other than the peer dialled
    NoCommonProtocol,  // no acceptable ALPN value
    Library,           // OpenSSL failed on its own (allocation, setup)
};
const std::error_category& TlsCategory();
inline std::error_code make_error_code(TlsErrc e) { return {static_cast<int>(e), TlsCategory()}; }

}  // namespace p2p::tls

template <>
struct std::is_error_code_enum<p2p::tls::TlsErrc> : std::true_type
{};
