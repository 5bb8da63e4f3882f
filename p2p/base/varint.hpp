// Multiformats unsigned varints: LEB128, minimal form only, at most 9 bytes (values below 2^63).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

// Nine 7-bit groups hold 63 bits; longer encodings are invalid everywhere in multiformats.
constexpr std::size_t MaxVarintLength = 9;
constexpr std::uint64_t MaxVarintValue = (std::uint64_t{1} << 63) - 1;

enum class VarintErrc
{
    Truncated = 1,  // input ended inside the varint: a stream reader may wait for more bytes
    NotMinimal,     // a trailing zero group
    TooLong,        // more than MaxVarintLength bytes
};
const std::error_category& VarintCategory();
inline std::error_code make_error_code(VarintErrc e) { return {static_cast<int>(e), VarintCategory()}; }

struct Varint
{
    std::uint64_t value = 0;
    std::size_t length = 0;  // bytes consumed
};

// Reads one varint from the start of bytes; the rest is left alone.
[[nodiscard]] Result<Varint> ReadVarint(std::span<const std::uint8_t> bytes);

// Appends the minimal encoding of value, which must not exceed MaxVarintValue.
void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t value);

[[nodiscard]] std::size_t VarintLength(std::uint64_t value);

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::VarintErrc> : std::true_type
{};
