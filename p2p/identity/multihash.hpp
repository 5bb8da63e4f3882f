// Multihashes: uvarint(hash code) || uvarint(digest length) || digest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

namespace multihash {
constexpr std::uint64_t Identity = 0x00;
constexpr std::uint64_t Sha2_256 = 0x12;
}  // namespace multihash

struct Multihash
{
    std::uint64_t code = 0;
    std::span<const std::uint8_t> digest;  // points into the decoded bytes
};

// Decodes bytes that must hold exactly one multihash: the digest length must match what follows.
[[nodiscard]] Result<Multihash> DecodeMultihash(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::vector<std::uint8_t> EncodeMultihash(std::uint64_t code, std::span<const std::uint8_t> digest);

}  // namespace p2p
