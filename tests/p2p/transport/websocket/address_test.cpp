// Which multiaddresses name a WebSocket peer, and what dialling each of them needs.
#include "p2p/transport/websocket/address.hpp"
#include "p2p/transport/websocket/wsTransport.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace p2p::ws {
namespace {

constexpr std::string_view id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(WebSocketAddress, Forms)
{
    struct Case
    {
        std::string_view name;
        std::string text;
        std::string host;
        bool hostIsName;
        unsigned short port;
        bool secure;
        std::string serverName, target, transport;
    };
    const std::string p2p = "/p2p/" + std::string(id);
    const Case cases[] = {
        {"ip4 ws", "/ip4/127.0.0.1/tcp/4001/ws", "127.0.0.1", false, 4001, false, "", "/",
         "/ip4/127.0.0.1/tcp/4001/ws"},
        {"with peer", "/ip4/127.0.0.1/tcp/4001/ws" + p2p, "127.0.0.1", false, 4001, false, "", "/",
         "/ip4/127.0.0.1/tcp/4001/ws"},
        {"ip6 wss", "/ip6/::1/tcp/443/wss", "::1", false, 443, true, "", "/", "/ip6/::1/tcp/443/wss"},
        {"dns4 wss names the server", "/dns4/example.com/tcp/443/wss" + p2p, "example.com", true, 443, true,
         "example.com", "/", "/dns4/example.com/tcp/443/wss"},
        {"tls ws is wss", "/dns/example.com/tcp/8443/tls/ws", "example.com", true, 8443, true, "example.com", "/",
         "/dns/example.com/tcp/8443/tls/ws"},
        {"sni overrides the dns name", "/dns6/a.example/tcp/1/tls/sni/b.example/ws", "a.example", true, 1, true,
         "b.example", "/", "/dns6/a.example/tcp/1/tls/sni/b.example/ws"},
        {"sni names an ip's server", "/ip4/192.0.2.1/tcp/443/tls/sni/example.com/ws" + p2p, "192.0.2.1", false, 443,
         true, "example.com", "/", "/ip4/192.0.2.1/tcp/443/tls/sni/example.com/ws"},
        {"http-path", "/ip4/127.0.0.1/tcp/80/ws/http-path/a%2Fb" + p2p, "127.0.0.1", false, 80, false, "", "/a/b",
         "/ip4/127.0.0.1/tcp/80/ws/http-path/a%2Fb"},
        {"http-path with its own slash", "/ip4/127.0.0.1/tcp/80/wss/http-path/%2Fa", "127.0.0.1", false, 80, true, "",
         "/a", "/ip4/127.0.0.1/tcp/80/wss/http-path/%2Fa"},
        {"http-path bytes escaped in the request", "/ip4/127.0.0.1/tcp/80/ws/http-path/a%20b%3Fc%23%0D%0A", "127.0.0.1",
         false, 80, false, "", "/a%20b%3Fc%23%0D%0A", "/ip4/127.0.0.1/tcp/80/ws/http-path/a%20b%3Fc%23%0D%0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Multiaddr::Parse(c.text);
        ASSERT_TRUE(m) << m.error().Message();
        auto a = ParseAddress(*m);
        ASSERT_TRUE(a) << a.error().Message();
        EXPECT_TRUE(IsWebSocket(*m));
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->hostIsName, c.hostIsName);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->secure, c.secure);
        EXPECT_EQ(a->serverName, c.serverName);
        EXPECT_EQ(a->target, c.target);
        EXPECT_EQ(a->transport.String(), c.transport);
    }
}

TEST(WebSocketAddress, OtherShapesAreRefused)
{
    struct Case
    {
        std::string_view name, text;
    };
    const Case cases[] = {
        {"plain tcp", "/ip4/127.0.0.1/tcp/4001"},
        {"no tcp", "/ip4/127.0.0.1/ws"},
        {"udp", "/ip4/127.0.0.1/udp/1/ws"},
        {"tls without ws", "/ip4/127.0.0.1/tcp/1/tls"},
        {"sni without tls", "/ip4/127.0.0.1/tcp/1/sni/a/ws"},
        {"tls before wss", "/ip4/127.0.0.1/tcp/1/tls/wss"},
        {"dnsaddr", "/dnsaddr/example.com/tcp/1/ws"},
        {"relayed", "/ip4/127.0.0.1/tcp/1/ws/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/p2p-circuit"},
        {"http-path before ws", "/ip4/127.0.0.1/tcp/1/http-path/a/ws"},
        {"two ws", "/ip4/127.0.0.1/tcp/1/ws/ws"},
        {"quic", "/ip4/127.0.0.1/udp/1/quic-v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Multiaddr::Parse(c.text);
        ASSERT_TRUE(m) << m.error().Message();
        auto a = ParseAddress(*m);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), make_error_code(p2p::Errc::InvalidArgument));
        EXPECT_EQ(a.error().Message(), "not a WebSocket address: " + m->String());
        EXPECT_FALSE(IsWebSocket(*m));
    }
}

// A dialler that resolves names first keeps a secure address's name in /sni.
TEST(WebSocketAddress, KeepServerName)
{
    struct Case
    {
        std::string_view name;
        std::string in, want;
    };
    const std::string p2p = "/p2p/" + std::string(id);
    const Case cases[] = {
        {"wss", "/dns4/a.example/tcp/443/wss" + p2p, "/dns4/a.example/tcp/443/tls/sni/a.example/ws" + p2p},
        {"tls ws with a path", "/dns/a.example/tcp/1/tls/ws/http-path/x",
         "/dns/a.example/tcp/1/tls/sni/a.example/ws/http-path/x"},
        {"sni already", "/dns6/a.example/tcp/1/tls/sni/b.example/ws", "/dns6/a.example/tcp/1/tls/sni/b.example/ws"},
        {"plain ws", "/dns4/a.example/tcp/80/ws" + p2p, "/dns4/a.example/tcp/80/ws" + p2p},
        {"ip", "/ip4/192.0.2.1/tcp/443/wss", "/ip4/192.0.2.1/tcp/443/wss"},
        {"not websocket", "/dns4/a.example/tcp/443", "/dns4/a.example/tcp/443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = Multiaddr::Parse(c.in);
        ASSERT_TRUE(in);
        const Multiaddr kept = KeepServerName(*in);
        EXPECT_EQ(kept.String(), c.want);
        auto before = ParseAddress(*in);
        auto after = ParseAddress(kept);
        ASSERT_EQ(before.has_value(), after.has_value());
        if (before) {
            EXPECT_EQ(after->serverName, before->serverName);
        }
    }
}

// The transport takes every WebSocket form, for its own peer only, and hands the dial the address
// without /p2p/.
TEST(WebSocketAddress, TransportCanDial)
{
    const std::string other = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
    auto peer = PeerId::Parse(id);
    ASSERT_TRUE(peer);
    struct Case
    {
        std::string_view name;
        std::string in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"ws with our peer", "/ip4/127.0.0.1/tcp/1/ws/p2p/" + std::string(id), "/ip4/127.0.0.1/tcp/1/ws"},
        {"wss without a peer", "/dns4/a.example/tcp/443/wss", "/dns4/a.example/tcp/443/wss"},
        {"sni and path", "/ip6/::1/tcp/1/tls/sni/a.example/ws/http-path/x/p2p/" + std::string(id),
         "/ip6/::1/tcp/1/tls/sni/a.example/ws/http-path/x"},
        {"another peer", "/ip4/127.0.0.1/tcp/1/ws/p2p/" + other, std::nullopt},
        {"tcp", "/ip4/127.0.0.1/tcp/1/p2p/" + std::string(id), std::nullopt},
        {"relayed over ws", "/ip4/127.0.0.1/tcp/1/ws/p2p/" + other + "/p2p-circuit/p2p/" + std::string(id),
         std::nullopt},
    };
    WsTransport transport(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = Multiaddr::Parse(c.in);
        ASSERT_TRUE(in);
        auto got = transport.CanDial(*in, *peer);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->String(), *c.want);
        }
    }
}

}  // namespace
}  // namespace p2p::ws
