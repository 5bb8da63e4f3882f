// Which multiaddresses name a WebTransport server, and the parts a dial takes from them.
#include "p2p/transport/webtransport/address.hpp"

#include <gtest/gtest.h>

#include "p2p/transport/webtransport/error.hpp"

namespace p2p::wt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Multihashes sha2-256 of 32 bytes 0xaa and 0xbb, and their base64url text.
const Bytes hashA = [] {
    Bytes b{0x12, 0x20};
    b.resize(34, 0xaa);
    return b;
}();
const Bytes hashB = [] {
    Bytes b{0x12, 0x20};
    b.resize(34, 0xbb);
    return b;
}();
const std::string certA = "/certhash/uEiCqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqg";
const std::string certB = "/certhash/uEiC7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7uw";
const std::string p2p = "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(WebTransportAddress, AcceptedWithTheirParts)
{
    struct Case
    {
        std::string text;
        std::string host;
        bool dns;
        std::uint16_t port;
        std::vector<Bytes> certhashes;
        std::optional<std::string> sni;
    };
    const Case cases[] = {
        {"/ip4/192.0.2.1/udp/443/quic-v1/webtransport" + certA, "192.0.2.1", false, 443, {hashA}, {}},
        {"/ip6/::1/udp/4001/quic-v1/webtransport" + certA + certB + p2p, "::1", false, 4001, {hashA, hashB}, {}},
        {"/ip4/192.0.2.1/udp/9/quic-v1/webtransport" + certB + certA, "192.0.2.1", false, 9, {hashB, hashA}, {}},
        {"/dns4/example.com/udp/443/quic-v1/webtransport" + certA + p2p, "example.com", true, 443, {hashA}, {}},
        {"/dns/example.com/udp/443/quic-v1/webtransport" + certA, "example.com", true, 443, {hashA}, {}},
        {"/dns6/example.com/udp/443/quic-v1/webtransport" + certA, "example.com", true, 443, {hashA}, {}},
        {"/ip4/192.0.2.1/udp/443/quic-v1/sni/example.org/webtransport" + certA,
         "192.0.2.1",
         false,
         443,
         {hashA},
         "example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto addr = Multiaddr::Parse(c.text);
        ASSERT_TRUE(addr) << addr.error().Message();
        EXPECT_TRUE(IsWebTransport(*addr));
        const auto parsed = ParseAddress(*addr);
        ASSERT_TRUE(parsed) << parsed.error().Message();
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->dns, c.dns);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->certhashes, c.certhashes);
        EXPECT_EQ(parsed->sni, c.sni);
    }
}

TEST(WebTransportAddress, RefusedShapes)
{
    struct Case
    {
        std::string name, text;
        bool claimed;  // IsWebTransport: the shape is ours, only the certhash is missing
    };
    const Case cases[] = {
        {"no certhash", "/ip4/192.0.2.1/udp/443/quic-v1/webtransport", true},
        {"no certhash, peer ID", "/dns4/example.com/udp/443/quic-v1/webtransport" + p2p, true},
        {"draft-29 QUIC", "/ip4/192.0.2.1/udp/443/quic/webtransport" + certA, false},
        {"plain QUIC", "/ip4/192.0.2.1/udp/443/quic-v1", false},
        {"TCP", "/ip4/192.0.2.1/tcp/443/quic-v1/webtransport" + certA, false},
        {"no host", "/udp/443/quic-v1/webtransport" + certA, false},
        {"certhash before webtransport", "/ip4/192.0.2.1/udp/443/quic-v1" + certA + "/webtransport", false},
        {"sni after webtransport", "/ip4/192.0.2.1/udp/443/quic-v1/webtransport/sni/example.org" + certA, false},
        {"certhash after the peer ID", "/ip4/192.0.2.1/udp/443/quic-v1/webtransport" + p2p + certA, false},
        {"relayed", "/ip4/192.0.2.1/udp/443/quic-v1/webtransport" + certA + p2p + "/p2p-circuit", false},
        {"dnsaddr", "/dnsaddr/example.com/udp/443/quic-v1/webtransport" + certA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto addr = Multiaddr::Parse(c.text);
        ASSERT_TRUE(addr) << addr.error().Message();
        EXPECT_EQ(IsWebTransport(*addr), c.claimed);
        const auto parsed = ParseAddress(*addr);
        ASSERT_FALSE(parsed);
        if (c.claimed) {
            EXPECT_EQ(parsed.error(), make_error_code(wt::H3Errc::NoCerthash));
            EXPECT_EQ(parsed.error().Message(), "webtransport: the address has no certhash (it cannot be dialled)");
        } else {
            EXPECT_EQ(parsed.error(), make_error_code(Errc::InvalidArgument));
            EXPECT_EQ(parsed.error().Message(), "not a WebTransport address: " + addr->String());
        }
    }
}

}  // namespace
}  // namespace p2p::wt
