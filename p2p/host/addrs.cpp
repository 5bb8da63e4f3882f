// Interface enumeration and the address list.
#include "p2p/host/addrs.hpp"

#include <algorithm>

#include "p2p/host/netlink.hpp"

namespace p2p::host {
namespace {

namespace ip = boost::asio::ip;

// Protocol code of /p2p-circuit.
constexpr std::uint64_t CircuitCode = 290;

// Works out which IP addresses the host has and turns its listen addresses into a list to
// advertise. ReadInterfaceSets passes the kernel's tables to MakeInterfaceSets, which asks
// DefaultRouteSource for one source address per family and builds a preferred set and a full set.
// BuildAddrList takes a list of IPs from its caller, puts them in place of unspecified listen
// addresses, and merges in the observed addresses. Apart from the kernel read, results depend only
// on the arguments.
bool isLinkLocal6(const IpAddress& ip) { return ip.is_v6() && ip.to_v6().is_link_local(); }

// The address's bytes, for prefix comparisons.
std::vector<unsigned char> bytesOf(const IpAddress& ip)
{
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    const auto b = ip.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

// Whether the first `length` bits of a and b agree (both of one family).
bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned length)
{
    if (a.is_v4() != b.is_v4()) return false;
    const auto x = bytesOf(a), y = bytesOf(b);
    // Caps a prefix longer than the address, which would index past the bytes.
    length = std::min<unsigned>(length, static_cast<unsigned>(x.size() * 8));
    for (unsigned bit = 0; bit < length; ++bit) {
        // Bits count from the top of each byte: bit 10 is in byte 1 under mask 0x20.
        const unsigned mask = 0x80u >> (bit % 8);
        if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) return false;
    }
    return true;
}

// std::unique drops only neighbouring duplicates, so the sort must come first. Both steps compare
// the binary form.
std::vector<Multiaddr> sortedUnique(std::vector<Multiaddr> addrs)
{
    std::sort(addrs.begin(), addrs.end(), [](const Multiaddr& a, const Multiaddr& b) {
        return std::lexicographical_compare(a.Bytes().begin(), a.Bytes().end(), b.Bytes().begin(), b.Bytes().end());
    });
    addrs.erase(std::unique(addrs.begin(), addrs.end(),
                            [](const Multiaddr& a, const Multiaddr& b) { return a.Bytes() == b.Bytes(); }),
                addrs.end());
    return addrs;
}

}  // namespace

bool RoutableUnicast(const IpAddress& ip)
{
    if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
    if (ip.is_v4()) {
        const auto v = ip.to_v4().to_uint();
        if ((v & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254/16
        if (v == 0xFFFFFFFFu) return false;
        return true;
    }
    return !ip.to_v6().is_link_local();
}

InterfaceSets MakeInterfaceSets(const std::optional<std::vector<IpAddress>>& interfaces,
                                const std::optional<IpAddress>& route4, const std::optional<IpAddress>& route6)
{
    InterfaceSets sets;
    std::vector<IpAddress> routes;
    if (route4 && RoutableUnicast(*route4)) routes.push_back(*route4);
    if (route6 && RoutableUnicast(*route6)) routes.push_back(*route6);
    // Without an interface list, the route sources and both loopback addresses have to serve as
    // both sets.
    if (!interfaces) {
        sets.preferred = routes;
        sets.preferred.push_back(ip::make_address("127.0.0.1"));
        sets.preferred.push_back(ip::make_address("::1"));
        sets.all = sets.preferred;
        return sets;
    }
    for (const IpAddress& a : *interfaces)
        if (!isLinkLocal6(a)) sets.all.push_back(a);
    sets.preferred = routes;
    if (routes.empty()) {
        sets.preferred = sets.all;
    } else {
        for (const IpAddress& a : sets.all)
            if (a.is_loopback()) sets.preferred.push_back(a);
    }
    return sets;
}

std::optional<IpAddress> DefaultRouteSource(std::span<const Route> routes, std::span<const InterfaceAddr> addrs,
                                            bool v6)
{
    const IpAddress target = v6 ? IpAddress(ip::address_v6()) : IpAddress(ip::address_v4());
    const Route* best = nullptr;
    for (const Route& r : routes) {
        if (r.dst.is_v6() != v6 || !samePrefix(r.dst, target, r.dstLength)) continue;
        // The longest prefix wins, then the lowest metric: of two /0 routes with metrics 100 and
        // 600 the first is taken. A full tie keeps the earlier route.
        if (!best || r.dstLength > best->dstLength || (r.dstLength == best->dstLength && r.metric < best->metric))
            best = &r;
    }
    if (!best) return std::nullopt;
    if (best->prefSrc) return best->prefSrc;
    const InterfaceAddr* first = nullptr;
    for (const InterfaceAddr& a : addrs) {
        if (a.index != best->oif || a.ip.is_v6() != v6 || isLinkLocal6(a.ip)) continue;
        if (best->gateway && samePrefix(a.ip, *best->gateway, a.prefixLength)) return a.ip;
        if (!first) first = &a;
    }
    if (!first) return std::nullopt;
    return first->ip;
}

InterfaceSets MakeInterfaceSets(const KernelTables& tables)
{
    std::optional<IpAddress> route4, route6;
    if (tables.routes) {
        // Without an address table, a route that names its own preferred source still yields a
        // result.
        const std::span<const InterfaceAddr> addrs =
            tables.addrs ? std::span<const InterfaceAddr>(*tables.addrs) : std::span<const InterfaceAddr>();
        route4 = DefaultRouteSource(*tables.routes, addrs, false);
        route6 = DefaultRouteSource(*tables.routes, addrs, true);
    }
    // Left empty when the table is absent, which selects the loopback fallback; a table with no
    // entries gives an empty list instead.
    std::optional<std::vector<IpAddress>> interfaces;
    if (tables.addrs) {
        interfaces.emplace();
        for (const InterfaceAddr& a : *tables.addrs) interfaces->push_back(a.ip);
    }
    return MakeInterfaceSets(interfaces, route4, route6);
}

InterfaceSets ReadInterfaceSets() { return MakeInterfaceSets(ReadKernelTables()); }

std::vector<Multiaddr> BuildAddrList(std::span<const Multiaddr> listen, std::span<const IpAddress> preferred,
                                     std::span<const Multiaddr> observed)
{
    std::vector<Multiaddr> out;
    for (const Multiaddr& addr : listen) {
        auto parts = addr.Components();
        if (parts.empty()) continue;
        const auto name = parts[0].Name();
        const bool ip4 = name == "ip4", ip6 = name == "ip6";
        boost::system::error_code ec;
        const auto ip = (ip4 || ip6) ? ip::make_address(parts[0].ValueString(), ec) : IpAddress();
        // Only an unspecified IP is expanded; names, specific IPs and unparsable values pass
        // through unchanged.
        if (!(ip4 || ip6) || ec || !ip.is_unspecified()) {
            out.push_back(addr);
            continue;
        }
        std::string rest;
        for (std::size_t i = 1; i < parts.size(); ++i) rest += parts[i].String();
        for (const IpAddress& p : preferred) {
            // An unspecified address expands only within its own family, so /ip6/:: takes no IPv4
            // address.
            if (p.is_v4() != ip4) continue;
            // Scope IDs are not part of an advertised address.
            const std::string text = p.is_v4() ? p.to_string() : ip::address_v6(p.to_v6().to_bytes()).to_string();
            auto m = Multiaddr::Parse((ip4 ? "/ip4/" : "/ip6/") + text + rest);
            if (m) out.push_back(std::move(*m));
        }
    }
    out = sortedUnique(std::move(out));
    out.insert(out.end(), observed.begin(), observed.end());
    // Sorted again because an observed address may repeat a listen address.
    out = sortedUnique(std::move(out));
    // Runs last so that relay addresses are dropped from the observed entries as well as the
    // listen ones.
    std::erase_if(out, [](const Multiaddr& a) {
        for (const auto& c : a.Components())
            if (c.Code() == CircuitCode) return true;
        return false;
    });
    return out;
}

}  // namespace p2p::host
