// The multiaddress protocols this stack knows: code, name, value size and value codec.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

namespace protocol {
constexpr std::uint64_t Ip4 = 4;
constexpr std::uint64_t Tcp = 6;
constexpr std::uint64_t Ip6 = 41;
constexpr std::uint64_t Ip6Zone = 42;
constexpr std::uint64_t IpCidr = 43;
constexpr std::uint64_t Dns = 53;
constexpr std::uint64_t Dns4 = 54;
constexpr std::uint64_t Dns6 = 55;
constexpr std::uint64_t DnsAddr = 56;
constexpr std::uint64_t Udp = 273;
constexpr std::uint64_t WebRtcDirect = 280;
constexpr std::uint64_t WebRtc = 281;
constexpr std::uint64_t P2pCircuit = 290;
constexpr std::uint64_t P2p = 421;
constexpr std::uint64_t Https = 443;
constexpr std::uint64_t Tls = 448;
constexpr std::uint64_t Sni = 449;
constexpr std::uint64_t Noise = 454;
constexpr std::uint64_t Quic = 460;
constexpr std::uint64_t QuicV1 = 461;
constexpr std::uint64_t WebTransport = 465;
constexpr std::uint64_t CertHash = 466;
constexpr std::uint64_t Ws = 477;
constexpr std::uint64_t Wss = 478;
constexpr std::uint64_t Http = 480;
constexpr std::uint64_t HttpPath = 481;
}  // namespace protocol

// How a protocol's value reads and writes; Text and Validate report why a value is refused.
enum class ValueCodec
{
    None,  // no value
    Ip4,
    Ip6,
    Port,
    Byte,  // an 8-bit decimal number (ipcidr)
    Name,  // a non-empty UTF-8 name without '/' (dns*, sni, ip6zone)
    PeerId,
    CertHash,  // a multihash, written in multibase (base64url)
    HttpPath,  // non-empty bytes, percent-encoded in text so that '/' fits inside one component
};

struct Protocol
{
    std::uint64_t code = 0;
    std::string_view name;
    int size = 0;  // value size in bits; 0 = no value; VariableSize = uvarint length prefix
    ValueCodec codec = ValueCodec::None;
};
constexpr int VariableSize = -1;

// nullptr when unknown. ByName also knows the old alias "ipfs" of "p2p".
[[nodiscard]] const Protocol* ProtocolByCode(std::uint64_t code);
[[nodiscard]] const Protocol* ProtocolByName(std::string_view name);

// Text value -> binary value (without the length prefix).
[[nodiscard]] Result<std::vector<std::uint8_t>> ValueFromText(const Protocol& p, std::string_view text);
// Checks a binary value (without the length prefix) for the protocol.
[[nodiscard]] Result<void> ValidateValue(const Protocol& p, std::span<const std::uint8_t> value);
// Binary value -> canonical text; the value must have passed ValidateValue.
[[nodiscard]] std::string ValueToText(const Protocol& p, std::span<const std::uint8_t> value);

}  // namespace p2p
