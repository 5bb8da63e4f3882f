// libp2p public and private keys and their protobuf encodings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/ed25519.hpp"

namespace p2p {

// Values as on the wire.
enum class KeyType
{
    Rsa = 0,
    Ed25519 = 1,
    Secp256k1 = 2,
    Ecdsa = 3,
};

// A peer's public key: its type and the type's own encoding of the key (raw 32 bytes for
// Ed25519, a SEC1 point for secp256k1, DER SubjectPublicKeyInfo for RSA and ECDSA).
class PublicKey
{
public:
    // Checks the data's size where the type fixes it (Ed25519 32 bytes, compressed secp256k1 33).
    [[nodiscard]] static Result<PublicKey> Make(KeyType type, std::vector<std::uint8_t> data);
    [[nodiscard]] static PublicKey FromEd25519(const crypto::Ed25519PublicKey& key);
    // Reads the PublicKey protobuf message.
    [[nodiscard]] static Result<PublicKey> Decode(std::span<const std::uint8_t> bytes);

    // The deterministic protobuf encoding: the bytes peer IDs are derived from and peers sign.
    [[nodiscard]] std::vector<std::uint8_t> Encode() const;
    [[nodiscard]] KeyType Type() const { return type_; }
    [[nodiscard]] const std::vector<std::uint8_t>& Data() const { return data_; }

    // Whether signature is this key's signature of message under the type's scheme; an error
    // when the key data does not decode as a key of its type.
    [[nodiscard]] Result<bool> Verify(std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> signature) const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;

private:
    PublicKey(KeyType type, std::vector<std::uint8_t> data) : type_(type), data_(std::move(data)) {}

    KeyType type_ = KeyType::Ed25519;
    std::vector<std::uint8_t> data_;
};

// This node's own private key. Only Ed25519 keys are made and used. It has no text form; its
// secret bytes are wiped when it is destroyed.
class PrivateKey
{
public:
    // A fresh key from the system's random source.
    [[nodiscard]] static Result<PrivateKey> Generate();
    [[nodiscard]] static PrivateKey FromEd25519(crypto::Ed25519PrivateKey key) { return PrivateKey(std::move(key)); }
    // Reads the PrivateKey protobuf message: Ed25519 data of seed || public key (64 bytes), or the
    // older seed || public || public (96 bytes); the public part must match the seed.
    [[nodiscard]] static Result<PrivateKey> Decode(std::span<const std::uint8_t> bytes);

    // The protobuf encoding (64-byte form). Secret: for key import/export only, never logged.
    [[nodiscard]] std::vector<std::uint8_t> Encode() const;
    [[nodiscard]] PublicKey GetPublic() const;
    [[nodiscard]] Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> message) const;
    [[nodiscard]] const crypto::Ed25519PrivateKey& Ed25519() const { return key_; }

private:
    explicit PrivateKey(crypto::Ed25519PrivateKey key) : key_(std::move(key)) {}

    crypto::Ed25519PrivateKey key_;
};

}  // namespace p2p
