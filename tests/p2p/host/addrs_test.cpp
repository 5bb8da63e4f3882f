// The address list from interface sets and observed addresses.
#include "p2p/host/addrs.hpp"

#include <gtest/gtest.h>

namespace {

using p2p::Multiaddr;
using p2p::host::IpAddress;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }
Multiaddr ma(const std::string& text) { return *Multiaddr::Parse(text); }

std::vector<std::string> texts(const std::vector<Multiaddr>& addrs)
{
    std::vector<std::string> out;
    for (const auto& a : addrs) out.push_back(a.String());
    return out;
}

TEST(AddrList, FromInterfacesAndRoutes)
{
    using Ips = std::vector<IpAddress>;
    struct Case
    {
        std::string name;
        std::optional<Ips> interfaces;
        std::optional<IpAddress> route4, route6;
        std::vector<std::string> want;
    };
    const Ips lan = {ip("127.0.0.1"), ip("192.168.1.20"), ip("::1"), ip("fe80::1")};
    const Case cases[] = {
        {"lan default route",
         lan,
         ip("192.168.1.20"),
         std::nullopt,
         {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"}},
        {"10/8 sorts before loopback",
         Ips{ip("127.0.0.1"), ip("10.0.0.5")},
         ip("10.0.0.5"),
         std::nullopt,
         {"/ip4/10.0.0.5/tcp/4001", "/ip4/127.0.0.1/tcp/4001"}},
        {"no default route: every IPv4 address",
         Ips{ip("192.168.1.20"), ip("127.0.0.1"), ip("10.1.1.1")},
         std::nullopt,
         std::nullopt,
         {"/ip4/10.1.1.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"}},
        {"only an IPv6 default route: loopback only",
         Ips{ip("127.0.0.1"), ip("192.168.1.20"), ip("::1"), ip("2001:db8::5")},
         std::nullopt,
         ip("2001:db8::5"),
         {"/ip4/127.0.0.1/tcp/4001"}},
        {"unroutable route source is ignored",
         Ips{ip("127.0.0.1"), ip("192.168.1.20")},
         ip("169.254.3.3"),
         std::nullopt,
         {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"}},
        {"interfaces unreadable",
         std::nullopt,
         ip("192.168.1.20"),
         std::nullopt,
         {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"}},
        {"no IPv4 address at all", Ips{ip("::1")}, std::nullopt, std::nullopt, {}},
    };
    const std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/tcp/4001"), ma("/p2p-circuit")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sets = p2p::host::MakeInterfaceSets(c.interfaces, c.route4, c.route6);
        for (const auto& a : sets.all) EXPECT_FALSE(a.is_v6() && a.to_v6().is_link_local());
        EXPECT_EQ(texts(p2p::host::BuildAddrList(listen, sets.preferred, {})), c.want);
    }
}

TEST(AddrList, DefaultRouteSource)
{
    using p2p::host::InterfaceAddr;
    using p2p::host::Route;
    const std::vector<InterfaceAddr> addrs = {
        {ip("127.0.0.1"), 1, 8}, {ip("10.9.9.9"), 2, 8},     {ip("192.168.1.20"), 2, 24}, {ip("172.16.0.7"), 3, 16},
        {ip("fe80::5"), 2, 64},  {ip("2001:db8::5"), 2, 64}, {ip("::1"), 1, 128},
    };
    auto route = [](const char* dst, std::uint8_t length, std::optional<IpAddress> gateway, std::uint32_t oif,
                    std::uint32_t metric = 0, std::optional<IpAddress> src = std::nullopt) {
        return Route{ip(dst), length, gateway, src, oif, metric};
    };
    struct Case
    {
        std::string name;
        std::vector<Route> routes;
        bool v6;
        std::optional<IpAddress> want;
    };
    const Case cases[] = {
        {"the route's own source",
         {route("0.0.0.0", 0, ip("192.168.1.1"), 2, 0, ip("10.9.9.9"))},
         false,
         ip("10.9.9.9")},
        {"the interface address on the gateway's subnet",
         {route("0.0.0.0", 0, ip("192.168.1.1"), 2)},
         false,
         ip("192.168.1.20")},
        {"else the interface's first address", {route("0.0.0.0", 0, ip("203.0.113.1"), 2)}, false, ip("10.9.9.9")},
        {"the lowest metric wins",
         {route("0.0.0.0", 0, ip("192.168.1.1"), 2, 600), route("0.0.0.0", 0, std::nullopt, 3, 100)},
         false,
         ip("172.16.0.7")},
        {"equal metrics: the first reported",
         {route("0.0.0.0", 0, std::nullopt, 3, 5), route("0.0.0.0", 0, std::nullopt, 2, 5)},
         false,
         ip("172.16.0.7")},
        // A VPN's two half routes cover 0.0.0.0 more closely than the default route.
        {"longest prefix wins",
         {route("0.0.0.0", 0, ip("192.168.1.1"), 2), route("0.0.0.0", 1, std::nullopt, 3, 50)},
         false,
         ip("172.16.0.7")},
        {"routes that do not cover 0.0.0.0",
         {route("192.168.1.0", 24, std::nullopt, 2), route("128.0.0.0", 1, std::nullopt, 3)},
         false,
         std::nullopt},
        {"an interface without addresses", {route("0.0.0.0", 0, ip("192.168.1.1"), 9)}, false, std::nullopt},
        {"IPv6 via a link-local gateway: not the link-local address",
         {route("::", 0, ip("fe80::1"), 2, 1024)},
         true,
         ip("2001:db8::5")},
        {"IPv6 asked, only an IPv4 default", {route("0.0.0.0", 0, ip("192.168.1.1"), 2)}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p2p::host::DefaultRouteSource(c.routes, addrs, c.v6), c.want);
    }

    // Tables the kernel did not give: no route source, and for the interfaces the fallback list.
    p2p::host::KernelTables unreadable;
    auto sets = p2p::host::MakeInterfaceSets(unreadable);
    EXPECT_EQ(sets.preferred, (std::vector<IpAddress>{ip("127.0.0.1"), ip("::1")}));
    p2p::host::KernelTables noRoutes{addrs, std::nullopt};
    sets = p2p::host::MakeInterfaceSets(noRoutes);
    EXPECT_EQ(sets.preferred.size(), addrs.size() - 1);  // everything but the link-local one
    p2p::host::KernelTables both{addrs, std::vector<Route>{route("0.0.0.0", 0, ip("192.168.1.1"), 2)}};
    sets = p2p::host::MakeInterfaceSets(both);
    EXPECT_EQ(sets.preferred, (std::vector<IpAddress>{ip("192.168.1.20"), ip("127.0.0.1"), ip("::1")}));
}

TEST(AddrList, SpecificAndIpv6ListenersAndObserved)
{
    const std::vector<IpAddress> preferred = {ip("192.168.1.20"), ip("fd00::2"), ip("127.0.0.1"), ip("::1")};
    const std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/tcp/1"), ma("/ip6/::/tcp/2"), ma("/ip4/10.9.9.9/tcp/3")};
    const std::vector<Multiaddr> observed = {ma("/ip4/203.0.113.7/tcp/1"), ma("/ip4/1.2.3.4/tcp/1"),
                                             ma("/ip4/192.168.1.20/tcp/1")};
    EXPECT_EQ(texts(p2p::host::BuildAddrList(listen, preferred, observed)),
              (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "/ip4/10.9.9.9/tcp/3", "/ip4/127.0.0.1/tcp/1",
                                        "/ip4/192.168.1.20/tcp/1", "/ip4/203.0.113.7/tcp/1", "/ip6/::1/tcp/2",
                                        "/ip6/fd00::2/tcp/2"}));
}

TEST(AddrList, RoutableUnicast)
{
    struct Case
    {
        const char* ip;
        bool routable;
    };
    for (const Case& c :
         {Case{"192.168.1.1", true}, Case{"8.8.8.8", true}, Case{"0.0.0.0", false}, Case{"127.0.0.1", false},
          Case{"224.0.0.1", false}, Case{"169.254.1.1", false}, Case{"255.255.255.255", false}, Case{"fe80::1", false},
          Case{"::", false}, Case{"fd00::1", true}, Case{"ff02::1", false}}) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(p2p::host::RoutableUnicast(ip(c.ip)), c.routable);
    }
}

}  // namespace
