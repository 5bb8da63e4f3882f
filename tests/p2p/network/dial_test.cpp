// Dialling's pure pieces: the transport per address, time limits, backoff, the dial error text.
#include "p2p/network/dial.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/network/error.hpp"
#include "p2p/network/network.hpp"
#include "p2p/protocol/relay/transport.hpp"
#include "p2p/transport/tcp/tcpTransport.hpp"
#include "p2p/transport/quic/quicTransport.hpp"
#include "p2p/transport/websocket/wsTransport.hpp"

namespace {

using p2p::Multiaddr;
using namespace std::chrono_literals;

Multiaddr ma(const std::string& text) { return *Multiaddr::Parse(text); }

p2p::PeerId randomPeer()
{
    auto key = p2p::PrivateKey::Generate();
    return *p2p::PeerId::FromPublicKey(key->GetPublic());
}

// Which transport dials each form of address, and as what; "none" where no transport can yet.
TEST(Dial, TransportChoice)
{
    const auto peer = randomPeer(), other = randomPeer(), third = randomPeer();
    // The relay transport as the host registers it, after the others; choosing never touches
    // its network.
    boost::asio::io_context io;
    auto key = p2p::PrivateKey::Generate();
    p2p::peerstore::Store store(key->GetPublic());
    p2p::network::Config config;
    config.store = &store;
    p2p::network::Network net(io.get_executor(), config);
    std::vector<p2p::transport::TransportPtr> transports;
    transports.push_back(std::make_unique<p2p::tcp::TcpTransport>(nullptr));
    transports.push_back(std::make_unique<p2p::ws::WsTransport>(p2p::network::AttemptTimeout));
    auto cert = p2p::tls::MakeCertificate(*key);
    ASSERT_TRUE(cert);
    auto quic = p2p::quic::QuicTransport::Make(io.get_executor(), *cert, p2p::network::AttemptTimeout);
    ASSERT_TRUE(quic);
    transports.push_back(std::move(*quic));
    transports.push_back(std::make_unique<p2p::relay::Transport>(net, store));
    struct Case
    {
        std::string addr;
        std::string transport;  // "none": not dialable
        std::string dialled;    // the address as the transport dials it
    };
    const std::string self = "/p2p/" + peer.String(), stranger = "/p2p/" + other.String(),
                      another = "/p2p/" + third.String();
    const Case cases[] = {
        {"/ip4/1.2.3.4/tcp/5", "tcp", "/ip4/1.2.3.4/tcp/5"},
        {"/ip6/::1/tcp/5", "tcp", "/ip6/::1/tcp/5"},
        {"/ip4/1.2.3.4/tcp/5" + self, "tcp", "/ip4/1.2.3.4/tcp/5"},
        {"/ip6/2001:db8::1/tcp/5" + self, "tcp", "/ip6/2001:db8::1/tcp/5"},
        {"/ip4/1.2.3.4/tcp/5" + stranger, "none", ""},
        {"/ip4/1.2.3.4/tcp/5" + self + self, "none", ""},
        // DNS names are resolved before a transport is chosen.
        {"/dns4/example.com/tcp/5", "none", ""},
        {"/dns6/example.com/tcp/5", "none", ""},
        {"/dns/example.com/tcp/5" + self, "none", ""},
        // WebSocket, in every spelling, behind TCP.
        {"/ip4/1.2.3.4/tcp/5/ws", "websocket", "/ip4/1.2.3.4/tcp/5/ws"},
        {"/ip4/1.2.3.4/tcp/5/ws" + self, "websocket", "/ip4/1.2.3.4/tcp/5/ws"},
        {"/ip4/1.2.3.4/tcp/5/ws" + stranger, "none", ""},
        {"/ip4/1.2.3.4/tcp/5/tls/ws", "websocket", "/ip4/1.2.3.4/tcp/5/tls/ws"},
        {"/ip4/1.2.3.4/tcp/5/wss" + self, "websocket", "/ip4/1.2.3.4/tcp/5/wss"},
        {"/ip6/::1/tcp/5/tls/sni/a.example/ws", "websocket", "/ip6/::1/tcp/5/tls/sni/a.example/ws"},
        {"/ip4/1.2.3.4/tcp/5/ws/http-path/a%2Fb" + self, "websocket", "/ip4/1.2.3.4/tcp/5/ws/http-path/a%2Fb"},
        {"/ip4/1.2.3.4/tcp/5/tls/ws/p2p-circuit", "none", ""},
        {"/ip4/1.2.3.4/udp/5/quic-v1", "quic", "/ip4/1.2.3.4/udp/5/quic-v1"},
        {"/ip6/::1/udp/5/quic-v1" + self, "quic", "/ip6/::1/udp/5/quic-v1"},
        {"/ip4/1.2.3.4/udp/5/quic" + self, "quic", "/ip4/1.2.3.4/udp/5/quic"},
        {"/ip4/1.2.3.4/udp/5/quic-v1" + stranger, "none", ""},
        {"/ip4/1.2.3.4/udp/5/quic-v1" + stranger + "/p2p-circuit" + self, "p2p-circuit",
         "/ip4/1.2.3.4/udp/5/quic-v1" + stranger + "/p2p-circuit" + self},
        // Transports still to come.
        {"/ip4/1.2.3.4/udp/5/quic-v1/webtransport", "none", ""},
        // Through a relay: the target's /p2p/ part is kept (added when missing), since the relay
        // is asked for it; one relay at most, and the target is the peer dialled.
        {"/ip4/1.2.3.4/tcp/5" + stranger + "/p2p-circuit", "p2p-circuit",
         "/ip4/1.2.3.4/tcp/5" + stranger + "/p2p-circuit" + self},
        {"/ip4/1.2.3.4/tcp/5" + stranger + "/p2p-circuit" + self, "p2p-circuit",
         "/ip4/1.2.3.4/tcp/5" + stranger + "/p2p-circuit" + self},
        {"/dns4/relay.example.com/tcp/5" + stranger + "/p2p-circuit" + self, "p2p-circuit",
         "/dns4/relay.example.com/tcp/5" + stranger + "/p2p-circuit" + self},
        {stranger + "/p2p-circuit", "p2p-circuit", stranger + "/p2p-circuit" + self},
        {"/ip4/1.2.3.4/tcp/5" + stranger + "/p2p-circuit" + another, "none", ""},
        {"/ip4/1.2.3.4/tcp/5" + self + "/p2p-circuit" + self, "none", ""},
        {"/ip4/1.2.3.4/tcp/5" + stranger + "/p2p-circuit" + another + "/p2p-circuit" + self, "none", ""},
        {"/ip4/1.2.3.4/tcp/5" + stranger + "/p2p-circuit" + another + "/p2p-circuit", "none", ""},
        {"/ip4/1.2.3.4/tcp/5/p2p-circuit" + self, "none", ""},
        {"/p2p-circuit" + self, "none", ""},
        // Incomplete or other addresses.
        {"/ip4/1.2.3.4", "none", ""},
        {"/ip4/1.2.3.4/udp/5", "none", ""},
        {self, "none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        auto d = p2p::network::ChooseTransport(transports, ma(c.addr), peer);
        ASSERT_EQ(d ? std::string(d->transport->Name()) : "none", c.transport);
        if (d) {
            EXPECT_EQ(d->addr.String(), c.dialled);
        }
    }
    EXPECT_TRUE(p2p::network::IsDnsAddr(ma("/dns/example.com/tcp/1")));
    EXPECT_TRUE(p2p::network::IsDnsAddr(ma("/dns6/example.com/tcp/1")));
    EXPECT_FALSE(p2p::network::IsDnsAddr(ma("/ip4/1.2.3.4/tcp/1")));
}

// What the dialler resolves for each DNS address, after every transport had its say: a secure
// WebSocket keeps its name as /sni, so the certificate check still has it once the name is an IP.
TEST(Dial, NamesKeptBeforeResolving)
{
    std::vector<p2p::transport::TransportPtr> transports;
    transports.push_back(std::make_unique<p2p::tcp::TcpTransport>(nullptr));
    transports.push_back(std::make_unique<p2p::ws::WsTransport>(p2p::network::AttemptTimeout));
    const std::string self = "/p2p/" + randomPeer().String();
    const std::pair<std::string, std::string> cases[] = {
        {"/dns4/a.example/tcp/443/wss" + self, "/dns4/a.example/tcp/443/tls/sni/a.example/ws" + self},
        {"/dns/a.example/tcp/443/tls/ws/http-path/x", "/dns/a.example/tcp/443/tls/sni/a.example/ws/http-path/x"},
        {"/dns6/a.example/tcp/443/tls/sni/b.example/ws", "/dns6/a.example/tcp/443/tls/sni/b.example/ws"},
        {"/dns4/a.example/tcp/80/ws", "/dns4/a.example/tcp/80/ws"},
        {"/dns4/a.example/tcp/5" + self, "/dns4/a.example/tcp/5" + self},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        p2p::Multiaddr a = ma(in);
        for (const auto& t : transports) a = t->BeforeResolving(a);
        EXPECT_EQ(a.String(), want);
    }
}

TEST(Dial, AttemptTimeouts)
{
    EXPECT_EQ(p2p::network::AttemptTimeout(ma("/ip4/192.168.1.2/tcp/1")), 5s);
    EXPECT_EQ(p2p::network::AttemptTimeout(ma("/ip4/10.0.0.1/tcp/1")), 5s);
    EXPECT_EQ(p2p::network::AttemptTimeout(ma("/ip4/127.0.0.1/tcp/1")), 5s);
    EXPECT_EQ(p2p::network::AttemptTimeout(ma("/ip4/8.8.8.8/tcp/1")), 15s);
    EXPECT_EQ(p2p::network::AttemptTimeout(ma("/ip6/2001:4860::1/tcp/1")), 15s);
    // WebSocket attempts go by their IP the same way (a resolved name is an IP by then).
    EXPECT_EQ(p2p::network::AttemptTimeout(ma("/ip4/192.168.1.2/tcp/1/ws")), 5s);
    EXPECT_EQ(p2p::network::AttemptTimeout(ma("/ip4/127.0.0.1/tcp/1/tls/sni/localhost/ws")), 5s);
    EXPECT_EQ(p2p::network::AttemptTimeout(ma("/ip4/8.8.8.8/tcp/443/wss")), 15s);
}

TEST(Dial, ErrorTextListsAtMostSixteen)
{
    const auto peer = randomPeer();
    std::vector<std::pair<Multiaddr, p2p::Error>> errors;
    for (int i = 0; i < 19; ++i)
        errors.emplace_back(ma("/ip4/1.2.3.4/tcp/" + std::to_string(i + 1)),
                            p2p::Error(make_error_code(p2p::network::NetErrc::DialBackoff)));
    auto e = p2p::network::DialError(peer, std::span(errors).first(1));
    EXPECT_EQ(e.Message(), "failed to dial " + peer.String() + ":\n  * [/ip4/1.2.3.4/tcp/1] dial backoff");
    e = p2p::network::DialError(peer, errors);
    const std::string text = e.Message();
    EXPECT_EQ(std::count(text.begin(), text.end(), '*'), 16);
    EXPECT_TRUE(text.ends_with("\n  * [/ip4/1.2.3.4/tcp/16] dial backoff\n    ... skipping 3 errors ...")) << text;
}

TEST(Dial, BackoffGrowsAndEnds)
{
    p2p::network::Backoff b;
    const auto peer = randomPeer();
    const auto addr = ma("/ip4/1.2.3.4/tcp/1");
    const auto t0 = p2p::Clock::now();
    EXPECT_FALSE(b.Backedoff(peer, addr, t0));
    b.AddFailure(peer, addr, t0);
    EXPECT_TRUE(b.Backedoff(peer, addr, t0 + 4s));
    EXPECT_FALSE(b.Backedoff(peer, addr, t0 + 5s));
    EXPECT_FALSE(b.Backedoff(peer, ma("/ip4/1.2.3.4/tcp/2"), t0));
    // Second failure: 5 s + 1 s * 1^2; third: 5 s + 1 s * 2^2.
    b.AddFailure(peer, addr, t0 + 5s);
    EXPECT_TRUE(b.Backedoff(peer, addr, t0 + 10s));
    EXPECT_FALSE(b.Backedoff(peer, addr, t0 + 11s));
    b.AddFailure(peer, addr, t0 + 11s);
    EXPECT_TRUE(b.Backedoff(peer, addr, t0 + 19s));
    EXPECT_FALSE(b.Backedoff(peer, addr, t0 + 20s));
    b.Clear(peer);
    EXPECT_FALSE(b.Backedoff(peer, addr, t0 + 11s));
    // The number of remembered peers is bounded.
    for (std::size_t i = 0; i < p2p::network::MaxBackoffPeers + 10; ++i) b.AddFailure(randomPeer(), addr, t0);
    EXPECT_LE(b.Peers(), p2p::network::MaxBackoffPeers);
}

}  // namespace
