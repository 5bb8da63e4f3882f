// Address scopes (loopback, private, public) and the filter that decides which of a peer's
// announced addresses are worth keeping, given where the announcement came from.
#pragma once

#include <span>
#include <vector>

#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::peerstore {

enum class Scope
{
    Loopback,    // 127.0.0.0/8, ::1
    Private,     // RFC 1918, shared (100.64/10) and link-local ranges, fc00::/7, fe80::/10, local names
    Public,      // every other IP address or DNS name
    Unroutable,  // unspecified, documentation, benchmarking, multicast and reserved ranges, or no
                 // IP or DNS component first
};

// The scope of an address, judged by its first component (an IPv6 zone is skipped); an
// IPv4-mapped IPv6 address counts as its IPv4 address.
[[nodiscard]] Scope AddrScope(const Multiaddr& addr);

// The addresses worth keeping from an announcement that arrived over a connection whose remote
// end is `remote`: over loopback all of them; from a private address all but loopback ones; from
// a public address only public ones. From a reserved range (documentation, benchmarking and the
// like, as test networks use) all of them, as over loopback. Order is kept.
[[nodiscard]] std::vector<Multiaddr> FilterByRemote(std::span<const Multiaddr> addrs, const Multiaddr& remote);

}  // namespace p2p::peerstore
