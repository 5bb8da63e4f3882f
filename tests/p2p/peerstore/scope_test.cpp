// Address scopes and the filter applied to what a peer announces.
#include "p2p/peerstore/scope.hpp"

#include <gtest/gtest.h>

namespace p2p::peerstore {
namespace {

Multiaddr addr(std::string_view text)
{
    auto a = Multiaddr::Parse(text);
    EXPECT_TRUE(a) << text;
    return a ? *a : Multiaddr{};
}

TEST(Scope, Classification)
{
    struct Case
    {
        std::string_view addr;
        Scope want;
    };
    constexpr Case cases[] = {
        {"/ip4/127.0.0.1/tcp/1", Scope::Loopback},
        {"/ip4/127.255.0.9/tcp/1", Scope::Loopback},
        {"/ip6/::1/tcp/1", Scope::Loopback},
        {"/ip6/::ffff:127.0.0.1/tcp/1", Scope::Loopback},
        {"/ip4/10.1.2.3/tcp/1", Scope::Private},
        {"/ip4/172.16.0.1/tcp/1", Scope::Private},
        {"/ip4/172.31.255.255/tcp/1", Scope::Private},
        {"/ip4/192.168.1.20/tcp/1", Scope::Private},
        {"/ip4/100.64.0.1/tcp/1", Scope::Private},
        {"/ip4/169.254.3.4/tcp/1", Scope::Private},
        {"/ip6/fd00::1/udp/1/quic-v1", Scope::Private},
        {"/ip6/fe80::1/ip6zone/eth0/tcp/1", Scope::Private},
        {"/ip6zone/eth0/ip6/fe80::1/tcp/1", Scope::Private},
        {"/ip6/::ffff:192.168.0.1/tcp/1", Scope::Private},
        {"/dns4/localhost/tcp/1", Scope::Private},
        {"/dns/printer.local/tcp/1", Scope::Private},
        {"/ip4/172.32.0.1/tcp/1", Scope::Public},
        {"/ip4/172.15.255.255/tcp/1", Scope::Public},
        {"/ip4/8.8.8.8/tcp/1", Scope::Public},
        {"/ip4/100.128.0.1/tcp/1", Scope::Public},
        {"/ip6/2606:4700::1/tcp/1", Scope::Public},
        {"/dns4/example.com/tcp/443/wss", Scope::Public},
        {"/dns/notlocalhost/tcp/1", Scope::Public},
        {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/p2p-circuit", Scope::Public},
        {"/ip4/0.0.0.0/tcp/1", Scope::Unroutable},
        {"/ip4/192.0.2.1/tcp/1", Scope::Unroutable},
        {"/ip4/203.0.113.7/tcp/1", Scope::Unroutable},
        {"/ip4/224.0.0.1/udp/1", Scope::Unroutable},
        {"/ip4/255.255.255.255/udp/1", Scope::Unroutable},
        {"/ip6/::/tcp/1", Scope::Unroutable},
        {"/ip6/2001:db8::1/tcp/1", Scope::Unroutable},
        {"/ip6/ff02::1/udp/1", Scope::Unroutable},
        {"/p2p-circuit", Scope::Unroutable},
        {"/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", Scope::Unroutable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(AddrScope(addr(c.addr)), c.want);
    }
    EXPECT_EQ(AddrScope(Multiaddr{}), Scope::Unroutable);
}

TEST(Scope, FilterByRemote)
{
    const std::vector<Multiaddr> announced = {
        addr("/ip4/127.0.0.1/tcp/4001"),
        addr("/ip4/192.168.1.20/tcp/4001"),
        addr("/ip4/8.8.4.4/tcp/4001"),
        addr("/ip6/::1/tcp/4001"),
        addr("/dns4/example.com/tcp/4001"),
        addr("/ip4/203.0.113.9/tcp/4001"),
        // WebSocket addresses go by their IP or name like any other.
        addr("/ip4/127.0.0.1/tcp/4002/ws"),
        addr("/ip4/192.168.1.20/tcp/443/wss"),
        addr("/dns4/example.com/tcp/443/tls/sni/example.com/ws"),
        addr("/ip4/8.8.4.4/tcp/443/tls/ws"),
    };
    struct Case
    {
        std::string_view remote;
        std::vector<std::size_t> kept;
    };
    const Case cases[] = {
        {"/ip4/127.0.0.1/tcp/50000", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"/ip6/::1/tcp/50000", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"/ip4/192.168.1.7/tcp/50000", {1, 2, 4, 5, 7, 8, 9}},
        {"/ip4/10.0.0.5/tcp/50000", {1, 2, 4, 5, 7, 8, 9}},
        {"/ip4/8.8.8.8/tcp/50000", {2, 4, 8, 9}},
        {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/p2p-circuit", {2, 4, 8, 9}},
        {"/ip4/198.18.0.1/tcp/50000", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"/ip4/192.0.2.2/tcp/50000", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Connections over WebSocket, scoped by their IP as well.
        {"/ip4/127.0.0.1/tcp/50000/ws", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"/ip4/192.168.1.7/tcp/443/tls/sni/peer.local/ws", {1, 2, 4, 5, 7, 8, 9}},
        {"/ip4/8.8.8.8/tcp/443/wss", {2, 4, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        std::vector<Multiaddr> want;
        for (std::size_t i : c.kept) want.push_back(announced[i]);
        EXPECT_EQ(FilterByRemote(announced, addr(c.remote)), want);
    }
}

}  // namespace
}  // namespace p2p::peerstore
