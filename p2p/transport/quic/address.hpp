// QUIC addresses: which multiaddresses name a QUIC peer, and the version each one asks for.
#pragma once

#include <cstdint>

#include <boost/asio/ip/udp.hpp>

#include "p2p/base/result.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::quic {

// The wire versions: /quic-v1 is RFC 9000's version 1, /quic the last draft libp2p deployed.
constexpr std::uint32_t VersionV1 = 0x00000001;
constexpr std::uint32_t VersionDraft29 = 0xff00001d;

struct Address
{
    boost::asio::ip::udp::endpoint endpoint;
    std::uint32_t version = VersionV1;
    Multiaddr transport;  // the address without its /p2p/ part
};

// Reads /ip4|ip6/<ip>/udp/<port>/quic-v1 or .../quic, optionally followed by /p2p/<id>. Anything
// else (a DNS name still to resolve, WebTransport on top, another transport) fails with
// p2p::Errc::InvalidArgument ("not a QUIC address: <addr>").
[[nodiscard]] Result<Address> ParseAddress(const Multiaddr& addr);

// "quic-v1" or "quic": the protocol name of a version, for addresses and reports.
[[nodiscard]] const char* VersionName(std::uint32_t version);

}  // namespace p2p::quic
