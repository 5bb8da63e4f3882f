// The host's address list: interface addresses, the preferred set from the default routes, and
// the expansion of unspecified listen addresses, sorted by binary form.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::host {

using IpAddress = boost::asio::ip::address;

// The two interface sets the address list is built from.
struct InterfaceSets
{
    std::vector<IpAddress> all;        // every interface address but IPv6 link-local ones
    std::vector<IpAddress> preferred;  // default-route sources, then loopback (or everything)
};

// Whether a default route's source address is worth advertising: not unspecified, loopback,
// multicast, link-local or the IPv4 broadcast address (private ranges count).
[[nodiscard]] bool RoutableUnicast(const IpAddress& ip);

// The sets from what the system reported: `interfaces` in the system's order (none: the list
// could not be read), and the default routes' source addresses (none: no route or no table).
[[nodiscard]] InterfaceSets MakeInterfaceSets(const std::optional<std::vector<IpAddress>>& interfaces,
                                              const std::optional<IpAddress>& route4,
                                              const std::optional<IpAddress>& route6);

// Reads the interfaces (getifaddrs) and the default routes' sources (a UDP socket connected
// towards a public address: the kernel picks the route and source, nothing is sent).
[[nodiscard]] InterfaceSets ReadInterfaceSets();

// The list from the listen addresses, the preferred set and the activated observed addresses:
// unspecified IPs expanded to the preferred set's entries of the same family, sorted by binary
// form without duplicates, observed ones merged the same way, "/p2p-circuit" addresses dropped.
[[nodiscard]] std::vector<Multiaddr> BuildAddrList(std::span<const Multiaddr> listen,
                                                   std::span<const IpAddress> preferred,
                                                   std::span<const Multiaddr> observed);

}  // namespace p2p::host
