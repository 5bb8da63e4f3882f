// ChaCha20-Poly1305 AEAD (RFC 8439: 256-bit key, 96-bit nonce, 16-byte tag), used by Noise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::crypto {

constexpr std::size_t ChaChaPolyKeySize = 32;
constexpr std::size_t ChaChaPolyNonceSize = 12;
constexpr std::size_t ChaChaPolyTagSize = 16;
using ChaChaPolyKey = std::array<std::uint8_t, ChaChaPolyKeySize>;
using ChaChaPolyNonce = std::array<std::uint8_t, ChaChaPolyNonceSize>;

// Appends ciphertext ‖ tag (plaintext size + 16 bytes) to out.
[[nodiscard]] Result<void> ChaChaPolySeal(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce,
                                          std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                          std::vector<std::uint8_t>& out);
// Checks the tag and appends the plaintext to out; on a bad tag or short input out is unchanged.
[[nodiscard]] Result<void> ChaChaPolyOpen(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce,
                                          std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                          std::vector<std::uint8_t>& out);

// One key's cipher contexts, set up once and reused for every message under that key (a Noise
// channel's frames): setting up OpenSSL contexts costs more than sealing a small frame. Only the
// nonce changes per message. Output may be the input buffer itself (in place), never partly
// overlapping it. Not for use by two threads at once.
class ChaChaPolyCipher
{
public:
    explicit ChaChaPolyCipher(const ChaChaPolyKey& key);
    ~ChaChaPolyCipher();
    ChaChaPolyCipher(const ChaChaPolyCipher&) = delete;
    ChaChaPolyCipher& operator=(const ChaChaPolyCipher&) = delete;

    // Writes ciphertext ‖ tag (plaintext.size() + 16 bytes) to out.
    [[nodiscard]] Result<void> Seal(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                                    std::span<const std::uint8_t> plaintext, std::uint8_t* out);
    // Checks the tag and writes the plaintext (ciphertext.size() - 16 bytes) to out; on failure
    // out's contents are unspecified.
    [[nodiscard]] Result<void> Open(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                                    std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

private:
    struct Contexts;
    ChaChaPolyKey key_;
    Contexts* contexts_ = nullptr;  // made on first use
};

}  // namespace p2p::crypto
