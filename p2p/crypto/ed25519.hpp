// Ed25519 key pairs (RFC 8032): generation from the system CSPRNG, signing, verification.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "p2p/base/result.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace p2p::crypto {

constexpr std::size_t Ed25519SeedSize = 32;
constexpr std::size_t Ed25519PublicKeySize = 32;
constexpr std::size_t Ed25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, Ed25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, Ed25519SignatureSize>;

// A private key held as its 32-byte seed. It has no text form and no stream operator so that it
// cannot end up in a log; its bytes are wiped when it is destroyed or moved from. OpenSSL's form of
// the key is kept beside the seed (copies share it): making it again costs a scalar
// multiplication, as much as a signature.
class Ed25519PrivateKey
{
public:
    // A fresh key from the system's random source.
    [[nodiscard]] static Result<Ed25519PrivateKey> Generate();
    // The key whose seed is given (for known keys in tests and key import).
    [[nodiscard]] static Result<Ed25519PrivateKey> FromSeed(std::span<const std::uint8_t> seed);

    Ed25519PrivateKey(const Ed25519PrivateKey& other) = default;
    Ed25519PrivateKey& operator=(const Ed25519PrivateKey& other) = default;
    Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept;
    Ed25519PrivateKey& operator=(Ed25519PrivateKey&& other) noexcept;
    ~Ed25519PrivateKey();

    [[nodiscard]] const Ed25519PublicKey& PublicKey() const { return public_; }
    // The secret seed, for the key's binary encoding only; never display or store it.
    [[nodiscard]] std::span<const std::uint8_t, Ed25519SeedSize> Seed() const { return seed_; }
    [[nodiscard]] Result<Ed25519Signature> Sign(std::span<const std::uint8_t> message) const;

private:
    Ed25519PrivateKey() = default;
    void wipe();

    std::array<std::uint8_t, Ed25519SeedSize> seed_{};
    Ed25519PublicKey public_{};
    std::shared_ptr<evp_pkey_st> pkey_;  // never modified once made, so copies may share it
};

// True when signature is a valid signature of message under the 32-byte key publicKey; false for
// a wrong signature, a key or signature of the wrong size, or a key that is not a curve point.
[[nodiscard]] bool Ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature);

}  // namespace p2p::crypto
