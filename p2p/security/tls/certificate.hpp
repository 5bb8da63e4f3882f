// The self-signed certificate each side of a libp2p TLS handshake presents, and its check: a
// fresh P-256 key certified by our identity key through the libp2p extension.
#pragma once

#include <memory>
#include <span>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"

namespace p2p::tls {

struct X509Free
{
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Our certificate and its private key (never written out). One is enough for every connection
// of a host.
struct Certificate
{
    X509Ptr cert;
    PkeyPtr key;
};

// A new P-256 key and a certificate for it valid from an hour ago (tolerating clock skew) for
// about 100 years, carrying the extension signed by identity.
[[nodiscard]] Result<Certificate> MakeCertificate(const PrivateKey& identity);

struct VerifiedPeer
{
    PeerId peer;
    PublicKey key;
};

// Checks a peer's certificate: valid now, self-signed, no critical extension we do not handle,
// and a libp2p extension whose identity key signed this certificate's key. Returns the identity.
[[nodiscard]] Result<VerifiedPeer> VerifyCertificate(X509* cert);

// The DER encoding of a certificate, and back (for tests and the fuzz target).
[[nodiscard]] Result<std::vector<std::uint8_t>> CertificateDer(X509* cert);
[[nodiscard]] Result<X509Ptr> ParseCertificateDer(std::span<const std::uint8_t> der);

}  // namespace p2p::tls
