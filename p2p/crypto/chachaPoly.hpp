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

// A key for many messages (a Noise channel's frames). Setting up an OpenSSL context costs more
// than sealing a small frame, and a context takes about 1 KiB, so none is made per message and
// none is kept per key: each thread keeps one context per direction, keyed anew for each message
// (which for ChaCha20-Poly1305 is a copy of the key). Output may be the input buffer itself (in
// place), never partly overlapping it.
class ChaChaPolyCipher
{
public:
    explicit ChaChaPolyCipher(const ChaChaPolyKey& key) : key_(key) {}
    ~ChaChaPolyCipher();
    ChaChaPolyCipher(const ChaChaPolyCipher&) = delete;
    ChaChaPolyCipher& operator=(const ChaChaPolyCipher&) = delete;

    // Writes ciphertext ‖ tag (plaintext.size() + 16 bytes) to out.
    [[nodiscard]] Result<void> Seal(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                                    std::span<const std::uint8_t> plaintext, std::uint8_t* out) const;
    // Checks the tag and writes the plaintext (ciphertext.size() - 16 bytes) to out; on failure
    // out's contents are unspecified.
    [[nodiscard]] Result<void> Open(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                                    std::span<const std::uint8_t> ciphertext, std::uint8_t* out) const;

private:
    ChaChaPolyKey key_;
};

}  // namespace p2p::crypto
