// base58btc (Bitcoin alphabet) and the same big-number scheme for other alphabets (base36).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

// Decoding is quadratic in the text length; texts we accept (peer IDs, certificate hashes) are
// far shorter, so longer input is refused instead of costing seconds of CPU.
constexpr std::size_t MaxBigBaseTextLength = 1024;

constexpr std::string_view Base58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

[[nodiscard]] std::string Base58Encode(std::span<const std::uint8_t> bytes);
// Fails on a character outside the alphabet or a text longer than MaxBigBaseTextLength.
[[nodiscard]] Result<std::vector<std::uint8_t>> Base58Decode(std::string_view text);

// The scheme behind base58btc for any alphabet of 2..64 characters: the bytes as one big-endian
// number written in that base, each leading zero byte as one leading alphabet[0].
[[nodiscard]] std::string BigBaseEncode(std::span<const std::uint8_t> bytes, std::string_view alphabet);
[[nodiscard]] Result<std::vector<std::uint8_t>> BigBaseDecode(std::string_view text, std::string_view alphabet,
                                                              std::string_view name);

}  // namespace p2p
