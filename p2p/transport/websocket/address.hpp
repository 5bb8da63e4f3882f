// WebSocket addresses: which multiaddresses name a WebSocket peer, and what dialling one needs.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/base/result.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::ws {

// What a WebSocket address says: where to connect, whether TLS runs below the WebSocket, the
// TLS server name, and the HTTP request target.
struct Address
{
    std::string host;          // an IP address's text, or a DNS name
    bool hostIsName = false;   // dns, dns4 or dns6
    std::uint64_t family = 0;  // the host's protocol code: ip4, ip6, dns, dns4 or dns6
    unsigned short port = 0;
    bool secure = false;  // wss, or tls before ws
    // The name the server's certificate must carry and that goes in SNI and the Host header:
    // the /sni value, else the DNS name; empty for an IP address without /sni (then the
    // certificate must name the IP).
    std::string serverName;
    std::string target = "/";  // the HTTP request target: "/" plus the /http-path value, escaped
    Multiaddr transport;       // the address without its /p2p/ part
};

// Reads /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port> followed by /ws, /wss, /tls/ws or
// /tls/sni/<name>/ws, then optionally /http-path/<path>, then optionally /p2p/<id>. Any other
// shape fails with p2p::Errc::InvalidArgument ("not a WebSocket address: <addr>").
[[nodiscard]] Result<Address> ParseAddress(const Multiaddr& addr);

// For a dialler that resolves DNS names before it dials: the same address with a secure
// WebSocket's DNS name also written as /sni (/dns4/h/tcp/443/wss -> /dns4/h/tcp/443/tls/sni/h/ws),
// so the name the certificate must carry survives when the name component becomes an IP. Any
// other address comes back unchanged.
[[nodiscard]] Multiaddr KeepServerName(const Multiaddr& addr);

// Whether ParseAddress accepts the address: the transport's CanDial.
[[nodiscard]] inline bool IsWebSocket(const Multiaddr& addr) { return ParseAddress(addr).has_value(); }

}  // namespace p2p::ws
