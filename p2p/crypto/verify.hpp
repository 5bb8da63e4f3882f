// Signature checks for the libp2p key types that peers may hold besides Ed25519.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/base/result.hpp"

namespace p2p::crypto {

// RSA keys outside these sizes are refused: smaller ones are weak, and larger ones would let a
// peer make every verification arbitrarily slow.
constexpr unsigned MinRsaKeyBits = 2048;
constexpr unsigned MaxRsaKeyBits = 8192;

// Each returns whether signature is valid for message, or an error (CryptoErrc::InvalidKey) when
// the key bytes are not a key of the named kind. A malformed signature is simply not valid.

// RSA: key as DER SubjectPublicKeyInfo; RSASSA-PKCS1-v1_5 with SHA-256.
[[nodiscard]] Result<bool> RsaVerify(std::span<const std::uint8_t> pkixKey, std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> signature);
// secp256k1: key as a SEC1 point (33 bytes compressed, or 65 uncompressed); ECDSA over SHA-256
// with a DER signature.
[[nodiscard]] Result<bool> Secp256k1Verify(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> signature);
// ECDSA on NIST P-256: key as DER SubjectPublicKeyInfo; ECDSA over SHA-256, DER signature.
[[nodiscard]] Result<bool> EcdsaP256Verify(std::span<const std::uint8_t> pkixKey, std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> signature);

}  // namespace p2p::crypto
