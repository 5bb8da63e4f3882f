// Which multiaddresses name a QUIC peer, with the version each asks for; what the transport offers
// to dial.
#include "p2p/transport/quic/address.hpp"

#include <gtest/gtest.h>

#include "p2p/transport/quic/quicTransport.hpp"

namespace p2p::quic {
namespace {

constexpr std::string_view id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(QuicAddress, FormsAndOtherShapes)
{
    struct Case
    {
        std::string text;
        bool quic;
        std::uint32_t version;
        std::string endpoint, transport;
    };
    const std::string p2p = "/p2p/" + std::string(id);
    const Case cases[] = {
        {"/ip4/127.0.0.1/udp/4001/quic-v1", true, VersionV1, "127.0.0.1:4001", "/ip4/127.0.0.1/udp/4001/quic-v1"},
        {"/ip4/192.0.2.1/udp/443/quic" + p2p, true, VersionDraft29, "192.0.2.1:443", "/ip4/192.0.2.1/udp/443/quic"},
        {"/ip6/::1/udp/9/quic-v1" + p2p, true, VersionV1, "[::1]:9", "/ip6/::1/udp/9/quic-v1"},
        // Not for this transport: a name still to resolve, WebTransport on top, TCP, no version.
        {"/dns4/example.com/udp/443/quic-v1", false, 0, "", ""},
        {"/ip4/127.0.0.1/udp/443/quic-v1/webtransport", false, 0, "", ""},
        {"/ip4/127.0.0.1/udp/443/quic-v1" + p2p + "/p2p-circuit", false, 0, "", ""},
        {"/ip4/127.0.0.1/tcp/443", false, 0, "", ""},
        {"/ip4/127.0.0.1/udp/443", false, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto addr = Multiaddr::Parse(c.text);
        ASSERT_TRUE(addr);
        auto parsed = ParseAddress(*addr);
        ASSERT_EQ(parsed.has_value(), c.quic);
        if (!c.quic) {
            EXPECT_EQ(parsed.error().Message(), "not a QUIC address: " + c.text);
            continue;
        }
        EXPECT_EQ(parsed->version, c.version);
        std::ostringstream endpoint;
        endpoint << parsed->endpoint;
        EXPECT_EQ(endpoint.str(), c.endpoint);
        EXPECT_EQ(parsed->transport.String(), c.transport);
    }
}

TEST(QuicAddress, TransportDialsOnlyThePeerTheAddressNames)
{
    auto key = PrivateKey::Generate();
    ASSERT_TRUE(key);
    auto cert = tls::MakeCertificate(*key);
    ASSERT_TRUE(cert);
    asio::io_context ctx;
    auto transport = QuicTransport::Make(ctx.get_executor(), *cert, nullptr);
    ASSERT_TRUE(transport) << transport.error().Message();
    const auto named = PeerId::Parse(id);
    const auto other = PeerId::FromPublicKey(key->GetPublic());
    ASSERT_TRUE(named && other);
    const auto addr = *Multiaddr::Parse("/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + std::string(id));
    EXPECT_EQ((*transport)->CanDial(addr, *named)->String(), "/ip4/127.0.0.1/udp/4001/quic-v1");
    EXPECT_FALSE((*transport)->CanDial(addr, *other));
    EXPECT_FALSE((*transport)->CanDial(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001"), *named));
}

}  // namespace
}  // namespace p2p::quic
