// QUIC varint reading and writing.
#include "p2p/transport/webtransport/quicVarint.hpp"

#include <cassert>

#include "p2p/transport/webtransport/error.hpp"

namespace p2p::wt {

Result<QuicVarint> ReadQuicVarint(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) return Unexpected{Error(H3Errc::Truncated)};
    const std::size_t length = std::size_t{1} << (bytes[0] >> 6);
    if (bytes.size() < length) return Unexpected{Error(H3Errc::Truncated)};
    std::uint64_t value = bytes[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
    return QuicVarint{value, length};
}

std::size_t QuicVarintLength(std::uint64_t value)
{
    if (value < (1u << 6)) return 1;
    if (value < (1u << 14)) return 2;
    if (value < (1u << 30)) return 4;
    return 8;
}

void AppendQuicVarint(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    assert(value <= MaxQuicVarint);
    const std::size_t length = QuicVarintLength(value);
    const std::uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
    for (std::size_t i = length; i-- > 0;) {
        auto byte = static_cast<std::uint8_t>(value >> (8 * i));
        if (i == length - 1) byte |= prefix;
        out.push_back(byte);
    }
}

}  // namespace p2p::wt
