// The TLS 1.3 client inside a QUIC connection: GnuTLS does the handshake (the only backend of
// Debian's ngtcp2), while our certificate and the check of the peer's stay the OpenSSL code of the
// TLS secure channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/base/result.hpp"
#include "p2p/security/tls/certificate.hpp"

namespace p2p::quic {

// Our certificate and key loaded into GnuTLS; one serves every connection of a host. The key
// passes through memory only.
class Credentials
{
public:
    [[nodiscard]] static Result<std::shared_ptr<const Credentials>> Make(const tls::Certificate& cert);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    [[nodiscard]] gnutls_certificate_credentials_t Get() const { return creds_; }

private:
    Credentials() = default;
    gnutls_certificate_credentials_t creds_ = nullptr;
};

// Checks the peer's certificate (DER); fails to abort the handshake with that error.
using CertificateCheck = std::function<Result<void>(std::span<const std::uint8_t> der)>;

// What the session's callbacks reach through gnutls_session_get_ptr. `ref` comes first: ngtcp2's
// glue reads the pointer as an ngtcp2_crypto_conn_ref.
struct SessionContext
{
    ngtcp2_crypto_conn_ref ref{};
    CertificateCheck check;
    std::optional<Error> checkError;  // why the check refused the peer
};

struct SessionFree
{
    void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionFree>;

// A client session: TLS 1.3 only, ALPN `alpn` required, our certificate offered, no SNI unless
// `serverName` is set, and `context->check` in place of chain verification. For draft-29 the
// transport parameters also travel in that draft's extension, which such servers require.
// `context` must outlive the session.
[[nodiscard]] Result<SessionPtr> MakeClientSession(const Credentials& creds, const std::string& alpn,
                                                   std::uint32_t version, SessionContext* context,
                                                   const std::string& serverName = {});

}  // namespace p2p::quic
