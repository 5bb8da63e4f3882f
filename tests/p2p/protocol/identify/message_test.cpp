// The identify message codec: field numbers as peers use them, round trips, bounds and merging.
#include "p2p/protocol/identify/message.hpp"

#include <gtest/gtest.h>

#include "p2p/protocol/identify/error.hpp"
#include "tests/support/hex.hpp"

namespace p2p::identify {
namespace {

using testing_support::FromHex;
using Bytes = std::vector<std::uint8_t>;

Multiaddr addr(std::string_view text) { return *Multiaddr::Parse(text); }

std::string hexOf(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

constexpr std::string_view keyHex = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

Message fullMessage()
{
    return Message{.publicKey = FromHex(keyHex),
                   .listenAddrs = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/udp/4001/quic-v1")},
                   .protocols = {"/ipfs/id/1.0.0", "/dnn/1.0.0"},
                   .observedAddr = addr("/ip4/192.0.2.42/tcp/443"),
                   .protocolVersion = "",
                   .agentVersion = "vaplo@0123456789",
                   .signedPeerRecord = Bytes{1, 2, 3}};
}

TEST(IdentifyMessage, FieldNumbersAndRoundTrip)
{
    const Message m = fullMessage();
    const std::string want = "0a24" + std::string(keyHex) +  // 1 publicKey
                             "1208047f000001060fa1" +        // 2 listenAddrs
                             "1217290000000000000000000000000000000191020fa1cd03" + "1a0e" + hexOf("/ipfs/id/1.0.0") +
                             "1a0a" + hexOf("/dnn/1.0.0") +        // 3 protocols
                             "220804c000022a0601bb" +              // 4 observedAddr
                             "2a00" +                              // 5 protocolVersion, empty
                             "3210" + hexOf("vaplo@0123456789") +  // 6 agentVersion
                             "4203010203";                         // 8 signedPeerRecord
    EXPECT_EQ(EncodeMessage(m), FromHex(want));

    auto decoded = DecodeMessage(FromHex(want));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, m);

    // Absent optional fields stay absent, unlike present empty ones.
    auto empty = DecodeMessage({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Message{});
    EXPECT_TRUE(EncodeMessage(Message{}).empty());
}

Bytes repeated(std::string_view fieldTag, std::string_view itemHex, std::size_t count)
{
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) hex += std::string(fieldTag) + itemHex.data();
    return FromHex(hex);
}

TEST(IdentifyMessage, Bounds)
{
    const std::string protoHex = "02" + hexOf("/p");
    Bytes big = FromHex("32"), oversized;
    // An agent version filling the message to exactly the bound: tag, 2-byte length, text.
    const std::size_t textLen = MaxMessageLength - 3;
    big.push_back(static_cast<std::uint8_t>(0x80 | (textLen & 0x7f)));
    big.push_back(static_cast<std::uint8_t>(textLen >> 7));
    big.resize(MaxMessageLength, 'a');
    oversized = big;
    oversized[1] += 1;
    oversized.push_back('a');

    struct Case
    {
        std::string name;
        Bytes bytes;
        std::optional<IdentifyErrc> want;
    };
    const Case cases[] = {
        {"exactly the size bound", big, std::nullopt},
        {"over the size bound", oversized, IdentifyErrc::TooLarge},
        {"most addresses", repeated("12", "08047f000001060fa1", MaxListenAddrs), std::nullopt},
        {"too many addresses", repeated("12", "08047f000001060fa1", MaxListenAddrs + 1), IdentifyErrc::TooManyAddrs},
        {"most protocols", repeated("1a", protoHex, MaxProtocols), std::nullopt},
        {"too many protocols", repeated("1a", protoHex, MaxProtocols + 1), IdentifyErrc::TooManyProtocols},
        {"truncated field", FromHex("0a24080112"), IdentifyErrc::Malformed},
        {"field number zero", FromHex("0000"), IdentifyErrc::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = DecodeMessage(c.bytes);
        if (!c.want) {
            EXPECT_TRUE(decoded) << decoded.error().Message();
            continue;
        }
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), make_error_code(*c.want));
    }
}

TEST(IdentifyMessage, SkipsUnusableItems)
{
    std::string longDns = "35d804" + std::string(600 * 2, '6');           // /dns/ with a 600-byte name
    const std::string hex = std::string("12013f") +                       // unknown multiaddr protocol
                            "1208047f000001060fa1" +                      // kept
                            "12" + "db04" + longDns +                     // over MaxAddrLength
                            "1a00" +                                      // empty protocol ID
                            "1a03" + hexOf("/a\n") +                      // newline inside
                            "1a02" + "c328" +                             // not UTF-8
                            "1a02" + hexOf("/b") +                        // kept
                            "1a" + "8008" + std::string(1024 * 2, '6') +  // over MaxProtocolIdLength
                            "2201"
                            "3f";  // unknown observed address
    auto decoded = DecodeMessage(FromHex(hex));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->listenAddrs, std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/4001")});
    EXPECT_EQ(decoded->protocols, std::vector<std::string>{"/b"});
    EXPECT_EQ(decoded->observedAddr, std::nullopt);
}

TEST(IdentifyMessage, Merge)
{
    // go sends the signed record in a second message of its own.
    Message first = fullMessage();
    first.signedPeerRecord.reset();
    Message second{.listenAddrs = {addr("/ip4/10.0.0.1/tcp/1")},
                   .protocols = {"/x/1"},
                   .agentVersion = "other",
                   .signedPeerRecord = Bytes{9}};
    ASSERT_TRUE(MergeMessage(first, second));
    EXPECT_EQ(first.publicKey, fullMessage().publicKey);
    EXPECT_EQ(first.listenAddrs.size(), 3u);
    EXPECT_EQ(first.listenAddrs.back(), addr("/ip4/10.0.0.1/tcp/1"));
    EXPECT_EQ(first.protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/dnn/1.0.0", "/x/1"}));
    EXPECT_EQ(first.agentVersion, "other");
    EXPECT_EQ(first.signedPeerRecord, Bytes{9});
    EXPECT_EQ(first.protocolVersion, "");

    Message full{.listenAddrs = std::vector<Multiaddr>(MaxListenAddrs, addr("/ip4/10.0.0.1/tcp/1"))};
    auto over = MergeMessage(full, Message{.listenAddrs = {addr("/ip4/10.0.0.2/tcp/1")}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), make_error_code(IdentifyErrc::TooManyAddrs));
    Message many{.protocols = std::vector<std::string>(MaxProtocols, "/p")};
    auto overProtocols = MergeMessage(many, Message{.protocols = {"/q"}});
    ASSERT_FALSE(overProtocols);
    EXPECT_EQ(overProtocols.error(), make_error_code(IdentifyErrc::TooManyProtocols));
}

}  // namespace
}  // namespace p2p::identify
