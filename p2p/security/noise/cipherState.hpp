// The Noise framework's CipherState and SymmetricState for ChaChaPoly and SHA256: the hashing and
// key mixing that every handshake message and transport frame goes through.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/chachaPoly.hpp"
#include "p2p/crypto/sha256.hpp"

namespace p2p::noise {

// The nonce 2^64-1 is reserved by Noise; a channel must end before reaching it.
constexpr std::uint64_t MaxNonce = ~std::uint64_t{0} - 1;

// A key and its message counter. Without a key, encryption is the identity (the first messages of
// a handshake travel in clear).
class CipherState
{
public:
    CipherState() = default;
    explicit CipherState(const crypto::ChaChaPolyKey& key) { SetKey(key); }
    // A copy has the key and counter; its cipher contexts are its own, made on first use.
    CipherState(const CipherState& other) : key_(other.key_), nonce_(other.nonce_), hasKey_(other.hasKey_) {}
    CipherState& operator=(const CipherState& other);
    CipherState(CipherState&&) = default;
    CipherState& operator=(CipherState&&) = default;
    ~CipherState();

    void SetKey(const crypto::ChaChaPolyKey& key);
    [[nodiscard]] bool HasKey() const { return hasKey_; }
    [[nodiscard]] std::uint64_t Nonce() const { return nonce_; }
    // For tests only: jumps the counter to check the exhaustion limit.
    void SetNonceForTest(std::uint64_t n) { nonce_ = n; }

    // Appends the sealed (or, without key, the plain) bytes to out and advances the nonce.
    [[nodiscard]] Result<void> Encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                       std::vector<std::uint8_t>& out);
    // Appends the opened bytes to out; a failed tag check leaves out unchanged and the nonce as
    // it was (the caller ends the channel anyway).
    [[nodiscard]] Result<void> Decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                       std::vector<std::uint8_t>& out);

    // Transport messages (empty associated data), without copies: seals plaintext into out
    // (plaintext.size() + 16 bytes; may be plaintext itself), or opens message in place and
    // returns the plaintext's size (at message.data()). Need a key.
    [[nodiscard]] Result<void> EncryptTo(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
    [[nodiscard]] Result<std::size_t> DecryptInPlace(std::span<std::uint8_t> message);
    // The same, writing the plaintext to out (message.size() - 16 bytes) instead.
    [[nodiscard]] Result<std::size_t> DecryptTo(std::span<const std::uint8_t> message, std::uint8_t* out);

private:
    [[nodiscard]] crypto::ChaChaPolyNonce nonceBytes() const;
    crypto::ChaChaPolyCipher& cipher();

    crypto::ChaChaPolyKey key_{};
    std::unique_ptr<crypto::ChaChaPolyCipher> cipher_;
    std::uint64_t nonce_ = 0;
    bool hasKey_ = false;
};

// Chaining key, handshake hash and the current CipherState.
class SymmetricState
{
public:
    // protocolName of at most 32 bytes is used as h directly (padded with zeros); longer ones
    // are hashed, as Noise prescribes.
    explicit SymmetricState(std::string_view protocolName);
    SymmetricState(const SymmetricState&) = default;
    SymmetricState& operator=(const SymmetricState&) = default;
    ~SymmetricState();

    void MixHash(std::span<const std::uint8_t> data);
    [[nodiscard]] Result<void> MixKey(std::span<const std::uint8_t> ikm);
    [[nodiscard]] Result<void> EncryptAndHash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
    [[nodiscard]] Result<void> DecryptAndHash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out);
    // The two transport CipherStates: first initiator -> responder, second the other way.
    [[nodiscard]] Result<std::pair<CipherState, CipherState>> Split() const;

    [[nodiscard]] const crypto::Sha256Digest& HandshakeHash() const { return h_; }
    [[nodiscard]] bool HasKey() const { return cipher_.HasKey(); }

private:
    crypto::Sha256Digest ck_{};
    crypto::Sha256Digest h_{};
    CipherState cipher_;
};

}  // namespace p2p::noise
