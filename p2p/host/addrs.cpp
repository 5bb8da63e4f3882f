// Interface enumeration and the address list.
#include "p2p/host/addrs.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace p2p::host {
namespace {

namespace ip = boost::asio::ip;

// Public addresses towards which the routing decision is asked; no packet is ever sent to them.
constexpr std::string_view RouteProbe4 = "8.8.8.8";
constexpr std::string_view RouteProbe6 = "2001:4860:4860::8888";
// Protocol code of /p2p-circuit.
constexpr std::uint64_t CircuitCode = 290;

bool isLinkLocal6(const IpAddress& ip) { return ip.is_v6() && ip.to_v6().is_link_local(); }

std::optional<IpAddress> routeSource(std::string_view probe)
{
    boost::asio::io_context ctx;
    boost::system::error_code ec;
    const auto target = ip::make_address(probe, ec);
    if (ec) return std::nullopt;
    ip::udp::socket socket(ctx);
    socket.open(target.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
    if (ec) return std::nullopt;
    socket.connect(ip::udp::endpoint(target, 9), ec);
    if (ec) return std::nullopt;
    auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address();
}

std::optional<std::vector<IpAddress>> interfaceAddrs()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<IpAddress> out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::array<unsigned char, 4> bytes{};
            std::memcpy(bytes.data(), &sin->sin_addr, 4);
            out.emplace_back(ip::address_v4(bytes));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::array<unsigned char, 16> bytes{};
            std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
            out.emplace_back(ip::address_v6(bytes, sin6->sin6_scope_id));
        }
    }
    freeifaddrs(list);
    return out;
}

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

InterfaceSets ReadInterfaceSets()
{
    return MakeInterfaceSets(interfaceAddrs(), routeSource(RouteProbe4), routeSource(RouteProbe6));
}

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
        if (!(ip4 || ip6) || ec || !ip.is_unspecified()) {
            out.push_back(addr);
            continue;
        }
        std::string rest;
        for (std::size_t i = 1; i < parts.size(); ++i) rest += parts[i].String();
        for (const IpAddress& p : preferred) {
            if (p.is_v4() != ip4) continue;
            // Scope IDs are not part of an advertised address.
            const std::string text = p.is_v4() ? p.to_string() : ip::address_v6(p.to_v6().to_bytes()).to_string();
            auto m = Multiaddr::Parse((ip4 ? "/ip4/" : "/ip6/") + text + rest);
            if (m) out.push_back(std::move(*m));
        }
    }
    out = sortedUnique(std::move(out));
    out.insert(out.end(), observed.begin(), observed.end());
    out = sortedUnique(std::move(out));
    std::erase_if(out, [](const Multiaddr& a) {
        for (const auto& c : a.Components())
            if (c.Code() == CircuitCode) return true;
        return false;
    });
    return out;
}

}  // namespace p2p::host
