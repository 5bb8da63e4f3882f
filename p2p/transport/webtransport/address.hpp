// WebTransport addresses: which multiaddresses name a WebTransport server, and what dialling one needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::wt {

struct Address
{
    std::string host;  // IP text or DNS name
    bool dns = false;  // host is a name to resolve
    std::uint16_t port = 0;
    std::vector<std::vector<std::uint8_t>> certhashes;  // multihash bytes, in address order
    std::optional<std::string> sni;                     // from /sni/<name> if present
};

// `/ip4|ip6|dns|dns4|dns6/<host>/udp/<port>/quic-v1[/sni/<name>]/webtransport/certhash/<h>...[/p2p/<id>]`.
// /sni sits with QUIC, whose TLS handshake carries it. Any other shape, /quic (draft-29) included,
// fails with p2p::Errc::InvalidArgument ("not a WebTransport address: <addr>"); an address with
// no certhash fails with wt::H3Errc::NoCerthash ("webtransport: the address has no certhash (it
// cannot be dialled)"): the server's certificate is checked by its hash alone.
[[nodiscard]] Result<Address> ParseAddress(const Multiaddr& addr);

// True for the shape above (with or without certhash): the transport claims these addresses.
[[nodiscard]] bool IsWebTransport(const Multiaddr& addr);

}  // namespace p2p::wt
