// QUIC variable-length integers: a 2-bit length prefix, then 6, 14, 30 or 62 bits, big-endian.
// HTTP/3 frames, settings and stream prefixes are made of them. Unlike multiformats varints
// (p2p/base/varint) a longer encoding than needed is valid, so the reader accepts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::wt {

constexpr std::uint64_t MaxQuicVarint = (std::uint64_t{1} << 62) - 1;
constexpr std::size_t MaxQuicVarintLength = 8;

struct QuicVarint
{
    std::uint64_t value = 0;
    std::size_t length = 0;  // bytes consumed
};

// Reads one varint from the start of bytes. H3Errc::Truncated when bytes end inside it (a stream
// reader waits for more); there is no other error, as every prefix and bit pattern is valid.
[[nodiscard]] Result<QuicVarint> ReadQuicVarint(std::span<const std::uint8_t> bytes);

// Appends the shortest encoding of value, which must not exceed MaxQuicVarint.
void AppendQuicVarint(std::vector<std::uint8_t>& out, std::uint64_t value);

[[nodiscard]] std::size_t QuicVarintLength(std::uint64_t value);

}  // namespace p2p::wt
