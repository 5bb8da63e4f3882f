// Two TLS sessions talking through memory: mutual authentication, ALPN muxer choice, the peer
// check on the client, and data both ways.
#include "p2p/security/tls/session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/base/byteStream.hpp"
#include "p2p/security/tls/error.hpp"

namespace p2p::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Endpoint
{
    PrivateKey key = PrivateKey::Generate().value();
    std::shared_ptr<const Certificate> cert = std::make_shared<Certificate>(MakeCertificate(key).value());
    PeerId peer = PeerId::FromPublicKey(key.GetPublic()).value();
};

// Moves bytes between the two sessions until both handshakes have finished or one failed.
struct Pair
{
    std::unique_ptr<Session> client, server;
    Result<bool> clientDone = false, serverDone = false;

    void pump()
    {
        for (int round = 0; round < 20; ++round) {
            if (clientDone && !*clientDone) clientDone = client->Handshake();
            if (serverDone && !*serverDone) serverDone = server->Handshake();
            Bytes c2s, s2c;
            client->TakeOutput(c2s);
            server->TakeOutput(s2c);
            if (c2s.empty() && s2c.empty() && (!clientDone || *clientDone) && (!serverDone || *serverDone)) return;
            ASSERT_TRUE(server->Feed(c2s));
            ASSERT_TRUE(client->Feed(s2c));
        }
    }
};

Pair connect(const Endpoint& c, const Endpoint& s, std::vector<std::string> clientMuxers,
             std::vector<std::string> serverMuxers, std::optional<PeerId> expected)
{
    Pair p;
    p.client = Session::Create({true, c.cert, std::move(clientMuxers), std::move(expected)}).value();
    p.server = Session::Create({false, s.cert, std::move(serverMuxers), std::nullopt}).value();
    p.pump();
    return p;
}

const std::vector<std::string> yamux = {"/yamux/1.0.0"};

TEST(TlsSession, MutualAuthenticationAndData)
{
    Endpoint a, b;
    auto p = connect(a, b, yamux, yamux, b.peer);
    ASSERT_TRUE(p.clientDone && *p.clientDone) << p.clientDone.error().Message();
    ASSERT_TRUE(p.serverDone && *p.serverDone) << p.serverDone.error().Message();
    EXPECT_EQ(p.client->RemotePeer(), b.peer);
    EXPECT_EQ(p.server->RemotePeer(), a.peer);
    EXPECT_EQ(p.server->RemoteKey(), a.key.GetPublic());

    const std::string text(40000, 'x');  // several records
    ASSERT_TRUE(p.client->Write(Bytes(text.begin(), text.end())));
    Bytes wire;
    p.client->TakeOutput(wire);
    ASSERT_TRUE(p.server->Feed(wire));
    std::string got;
    Bytes buf(4096);
    for (;;) {
        auto n = p.server->Read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, text);

    // close_notify reads as EOF.
    ASSERT_TRUE(p.server->Shutdown());
    wire.clear();
    p.server->TakeOutput(wire);
    ASSERT_TRUE(p.client->Feed(wire));
    auto eof = p.client->Read(buf);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error(), make_error_code(StreamErrc::Eof));
}

TEST(TlsSession, AlpnChoosesTheMuxer)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> client, server;
        std::string muxer;
    };
    const Case cases[] = {
        {"both yamux", yamux, yamux, "/yamux/1.0.0"},   {"client order wins", {"/a", "/b"}, {"/b", "/a"}, "/a"},
        {"server has no muxer: libp2p", yamux, {}, ""}, {"client has no muxer: libp2p", {}, yamux, ""},
        {"disjoint: libp2p", {"/a"}, {"/b"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint a, b;
        auto p = connect(a, b, c.client, c.server, std::nullopt);
        ASSERT_TRUE(p.clientDone && *p.clientDone);
        ASSERT_TRUE(p.serverDone && *p.serverDone);
        EXPECT_EQ(p.client->Muxer(), c.muxer);
        EXPECT_EQ(p.server->Muxer(), c.muxer);
    }
}

TEST(TlsSession, ClientRefusesAnUnexpectedPeer)
{
    Endpoint a, b, other;
    auto p = connect(a, b, yamux, yamux, other.peer);
    ASSERT_FALSE(p.clientDone);
    EXPECT_EQ(p.clientDone.error(), make_error_code(TlsErrc::PeerIdMismatch));
    EXPECT_NE(p.clientDone.error().Message().find(b.peer.String()), std::string::npos);
    // The server learns of it through the alert.
    EXPECT_FALSE(p.serverDone && *p.serverDone);
}

TEST(TlsSession, GarbageInsteadOfHandshakeFails)
{
    Endpoint a;
    auto server = Session::Create({false, a.cert, yamux, std::nullopt}).value();
    const Bytes junk(100, 0x42);
    ASSERT_TRUE(server->Feed(junk));
    auto r = server->Handshake();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(TlsErrc::Handshake));
}

}  // namespace
}  // namespace p2p::tls
