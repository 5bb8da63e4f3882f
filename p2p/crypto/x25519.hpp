// X25519 Diffie-Hellman (RFC 7748) for the Noise handshake's ephemeral and static keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/base/result.hpp"

namespace p2p::crypto {

constexpr std::size_t X25519KeySize = 32;
using X25519Key = std::array<std::uint8_t, X25519KeySize>;

// A key pair whose private half is wiped when the pair is destroyed. Never logged or stored.
struct X25519KeyPair
{
    X25519KeyPair() = default;
    X25519KeyPair(const X25519KeyPair&) = default;
    X25519KeyPair& operator=(const X25519KeyPair&) = default;
    ~X25519KeyPair();

    X25519Key privateKey{};
    X25519Key publicKey{};
};

// A fresh key pair from the system's secure random source.
[[nodiscard]] Result<X25519KeyPair> X25519Generate();
// The pair for a given private key (fixed keys in test vectors).
[[nodiscard]] Result<X25519KeyPair> X25519FromPrivate(std::span<const std::uint8_t> privateKey);
// The shared secret of our private key and the peer's public key. Fails when the result is all
// zeros (a low-order peer key), which would make the secret known to anyone.
[[nodiscard]] Result<X25519Key> X25519(const X25519Key& privateKey, const X25519Key& peerPublicKey);
// The same for a whole pair, at half the cost: handed the public half, OpenSSL need not work it
// out again. Only the private half enters the result.
[[nodiscard]] Result<X25519Key> X25519(const X25519KeyPair& own, const X25519Key& peerPublicKey);

}  // namespace p2p::crypto
