// The libp2p public key extension of a TLS certificate: the identity key and its signature over
// the certificate's key, as DER SignedKey ::= SEQUENCE { publicKey OCTET STRING,
// signature OCTET STRING }.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::tls {

// Object identifier of the extension, 1.3.6.1.4.1.53594.1.1.
constexpr std::string_view ExtensionOid = "1.3.6.1.4.1.53594.1.1";
// Prefix of what the identity key signs: it binds the certificate key to the libp2p identity.
constexpr std::string_view CertificateSignaturePrefix = "libp2p-tls-handshake:";
// The largest extension value we parse. The biggest identity keys peers use (RSA up to 8192
// bits) with their signature take under 3 KiB; anything beyond is refused before decoding.
constexpr std::size_t MaxExtensionLength = 8192;

struct SignedKey
{
    std::vector<std::uint8_t> publicKey;  // PublicKey protobuf of the identity key
    std::vector<std::uint8_t> signature;
};

[[nodiscard]] Result<std::vector<std::uint8_t>> EncodeSignedKey(const SignedKey& key);
// Fails (TlsErrc::BadExtension) unless bytes are exactly one SEQUENCE of two OCTET STRINGs of
// at most MaxExtensionLength bytes in all.
[[nodiscard]] Result<SignedKey> DecodeSignedKey(std::span<const std::uint8_t> bytes);

}  // namespace p2p::tls
