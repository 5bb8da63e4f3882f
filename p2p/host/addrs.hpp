// The host's address list: interface addresses, the preferred set from the default routes, and
// the expansion of unspecified listen addresses, sorted by binary form.
#pragma once

#include <cstdint>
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

// An address of a network interface, as the kernel reports it.
struct InterfaceAddr
{
    IpAddress ip;
    std::uint32_t index = 0;  // the interface's index
    std::uint8_t prefixLength = 0;
};

// A unicast route of the main routing table, as the kernel reports it (the first next hop of a
// multipath route).
struct Route
{
    IpAddress dst;  // with dstLength 0: 0.0.0.0 or ::, the default route
    std::uint8_t dstLength = 0;
    std::optional<IpAddress> gateway;
    std::optional<IpAddress> prefSrc;  // the source address the route names, if it names one
    std::uint32_t oif = 0;             // the output interface's index; 0: none given
    std::uint32_t metric = 0;
};

// What the kernel reported; none where a table could not be read.
struct KernelTables
{
    std::optional<std::vector<InterfaceAddr>> addrs;
    std::optional<std::vector<Route>> routes;
};

// The source address of the route the system takes towards 0.0.0.0 (`v6` false) or :: (true):
// the longest matching prefix, then the lowest metric, then the first reported. The route's own
// preferred source when it names one, else the address of its output interface whose subnet
// holds the gateway, else that interface's first address of the family (IPv6 link-local ones
// aside). None without a matching route or a usable address.
[[nodiscard]] std::optional<IpAddress> DefaultRouteSource(std::span<const Route> routes,
                                                          std::span<const InterfaceAddr> addrs, bool v6);

// Whether a default route's source address is worth advertising: not unspecified, loopback,
// multicast, link-local or the IPv4 broadcast address (private ranges count).
[[nodiscard]] bool RoutableUnicast(const IpAddress& ip);

// The sets from what the system reported: `interfaces` in the system's order (none: the list
// could not be read), and the default routes' source addresses (none: no route or no table).
[[nodiscard]] InterfaceSets MakeInterfaceSets(const std::optional<std::vector<IpAddress>>& interfaces,
                                              const std::optional<IpAddress>& route4,
                                              const std::optional<IpAddress>& route6);

// The sets from the kernel's tables: the interface addresses in the kernel's order, and the
// sources of the default IPv4 and IPv6 routes.
[[nodiscard]] InterfaceSets MakeInterfaceSets(const KernelTables& tables);

// Reads the kernel's address and route tables (netlink) and makes the sets. Takes well under a
// millisecond; a kernel that does not answer in time counts as an unreadable table.
[[nodiscard]] InterfaceSets ReadInterfaceSets();

// The list from the listen addresses, the preferred set and the activated observed addresses:
// unspecified IPs expanded to the preferred set's entries of the same family, sorted by binary
// form without duplicates, observed ones merged the same way, "/p2p-circuit" addresses dropped.
[[nodiscard]] std::vector<Multiaddr> BuildAddrList(std::span<const Multiaddr> listen,
                                                   std::span<const IpAddress> preferred,
                                                   std::span<const Multiaddr> observed);

}  // namespace p2p::host
