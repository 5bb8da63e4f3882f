// Errors of our HTTP/3 layer for WebTransport; the texts are what a user may read in the activity log.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::wt {

enum class H3Errc
{
    Truncated = 1,    // the input ended inside a varint or frame: a stream reader may wait for more
    FrameTooLarge,    // a frame's length is above our bound for its type
    FrameUnexpected,  // a frame type not allowed on this stream, or not at this point
    FrameMalformed,   // a frame's payload does not parse, or a stream ended inside a frame
    MissingSettings,  // the control stream did not start with SETTINGS
    SettingsInvalid,  // a duplicate or reserved setting, or more settings than we keep
    NoWebTransport,   // the server's SETTINGS do not allow a WebTransport session
    HeadersInvalid,   // a header block that does not decode, or breaks our bounds
    StatusMissing,    // a response without a valid :status
    ConnectRefused,   // the server answered the extended CONNECT with a status other than 2xx
    Library,          // nghttp3 failed on its own (allocation)
    // Dialling: the address and the server's certificate.
    NoCerthash,              // a WebTransport address without a certhash: nothing to check the server by
    CertificateNotListed,    // the server's certificate hash is not among the address's
    CertificateTooLong,      // a validity period above MaxCertificateValidity
    CertificateNotValidNow,  // expired or not yet valid
    CertificateRsa,          // an RSA key, which WebTransport certificates must not have
    CertificateUnreadable,   // DER that does not parse as one certificate, or its times or key do not
};
const std::error_category& H3Category();
inline std::error_code make_error_code(H3Errc e) { return {static_cast<int>(e), H3Category()}; }

}  // namespace p2p::wt

template <>
struct std::is_error_code_enum<p2p::wt::H3Errc> : std::true_type
{};
