// SHA-256 digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace p2p::crypto {

constexpr std::size_t Sha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, Sha256Size>;

[[nodiscard]] Sha256Digest Sha256(std::span<const std::uint8_t> data);
// The digest of first followed by second, without joining them first.
[[nodiscard]] Sha256Digest Sha256(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

}  // namespace p2p::crypto
