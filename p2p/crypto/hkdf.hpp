// HKDF with SHA-256 (RFC 5869). Noise's HKDF(ck, ikm) is this with salt = ck and empty info.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::crypto {

// HKDF-SHA256 can give at most 255 hash blocks.
constexpr std::size_t HkdfSha256MaxLength = 255 * 32;

// Extract-then-expand to `length` bytes (1..HkdfSha256MaxLength).
[[nodiscard]] Result<std::vector<std::uint8_t>> HkdfSha256(std::span<const std::uint8_t> salt,
                                                           std::span<const std::uint8_t> ikm,
                                                           std::span<const std::uint8_t> info, std::size_t length);

}  // namespace p2p::crypto
