// Signed envelopes and peer records: the byte-exact form peers produce, and every way a record
// can fail to verify.
#include "p2p/record/peerRecord.hpp"

#include <gtest/gtest.h>

#include "p2p/record/envelope.hpp"
#include "p2p/record/error.hpp"
#include "tests/support/hex.hpp"

namespace p2p::record {
namespace {

using testing_support::FromHex;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view seedHex = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
const std::string peerIdHex = "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
const std::string recordHex = "0a26" + peerIdHex + "1001" + "1a0a0a08047f000001060fa1";
const std::string signatureHex =
    "4504e51a36806e8eba9344a743f2e1cbd0170d2632fb413f98101f6e3ff26d3d"
    "a91f4eedebf36383fa5819438bce1d7398117236e52d2d1dfce98196294ac60e";
const std::string envelopeHex =
    "0a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
    "12020301"
    "1a36" +
    recordHex + "2a40" + signatureHex;

PrivateKey keyFromSeed(std::string_view hex)
{
    auto key = crypto::Ed25519PrivateKey::FromSeed(FromHex(hex));
    EXPECT_TRUE(key);
    return PrivateKey::FromEd25519(*key);
}

PeerId idOf(const PrivateKey& key) { return *PeerId::FromPublicKey(key.GetPublic()); }

Multiaddr addr(std::string_view text) { return *Multiaddr::Parse(text); }

TEST(PeerRecord, GoldenVector)
{
    const PrivateKey key = keyFromSeed(seedHex);
    const PeerRecord record{.peerId = idOf(key), .seq = 1, .addrs = {addr("/ip4/127.0.0.1/tcp/4001")}};

    EXPECT_EQ(EncodePeerRecord(record), FromHex(recordHex));
    EXPECT_EQ(SignedBytes(PeerRecordDomain, PeerRecordPayloadType, FromHex(recordHex)),
              FromHex("126c69627032702d706565722d7265636f7264020301"
                      "36" +
                      recordHex));
    auto sealed = SealPeerRecord(key, record);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, FromHex(envelopeHex));

    auto opened = OpenPeerRecord(FromHex(envelopeHex));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, record);
}

TEST(PeerRecord, RoundTripKeepsEveryField)
{
    const PrivateKey key = keyFromSeed("0101010101010101010101010101010101010101010101010101010101010101");
    const PeerRecord record{.peerId = idOf(key),
                            .seq = 0xfffffffffffffff0,
                            .addrs = {addr("/ip4/192.0.2.42/tcp/443"), addr("/ip6/::1/udp/4001/quic-v1"),
                                      addr("/dns4/example.com/tcp/443/wss")}};
    auto sealed = SealPeerRecord(key, record);
    ASSERT_TRUE(sealed);
    auto opened = OpenPeerRecord(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, record);

    // Seq 0 and no addresses are the proto3 defaults and vanish from the bytes: still a record.
    const PeerRecord empty{.peerId = idOf(key), .seq = 0, .addrs = {}};
    auto emptyOpened = OpenPeerRecord(*SealPeerRecord(key, empty));
    ASSERT_TRUE(emptyOpened);
    EXPECT_EQ(*emptyOpened, empty);
}

// Flips one bit at `offset` of the hex-described bytes.
Bytes flipped(const std::string& hex, std::size_t offset)
{
    Bytes b = FromHex(hex);
    b.at(offset) ^= 0x01;
    return b;
}

TEST(PeerRecord, RejectsWhatDoesNotVerify)
{
    const PrivateKey key = keyFromSeed(seedHex);
    const PrivateKey other = keyFromSeed("0202020202020202020202020202020202020202020202020202020202020202");
    const PeerRecord own{.peerId = idOf(key), .seq = 1, .addrs = {addr("/ip4/127.0.0.1/tcp/4001")}};
    const PeerRecord foreign{.peerId = idOf(other), .seq = 1, .addrs = {}};
    const Bytes ownPayload = EncodePeerRecord(own);
    // Envelope offsets: key 2..37, payload type 40..41, record 44..97, signature 100..163.
    const std::size_t recordAddrByte = 44 + 54 - 1;
    Bytes truncated = FromHex(envelopeHex);
    truncated.pop_back();

    struct Case
    {
        std::string name;
        Bytes envelope;
        RecordErrc want;
    };
    const Case cases[] = {
        {"address byte changed", flipped(envelopeHex, recordAddrByte), RecordErrc::BadSignature},
        {"seq changed", flipped(envelopeHex, 44 + 41), RecordErrc::BadSignature},
        {"signature changed", flipped(envelopeHex, 120), RecordErrc::BadSignature},
        {"payload type changed", flipped(envelopeHex, 41), RecordErrc::BadSignature},
        {"key changed", flipped(envelopeHex, 10), RecordErrc::BadSignature},
        {"key type changed", flipped(envelopeHex, 3), RecordErrc::BadKey},
        {"signed for another domain", *Seal(key, "libp2p-routing-state", PeerRecordPayloadType, ownPayload),
         RecordErrc::BadSignature},
        {"another payload type", *Seal(key, PeerRecordDomain, std::array<std::uint8_t, 2>{0x03, 0x02}, ownPayload),
         RecordErrc::WrongPayloadType},
        {"record of another peer", *Seal(key, PeerRecordDomain, PeerRecordPayloadType, EncodePeerRecord(foreign)),
         RecordErrc::PeerMismatch},
        {"payload not a record", *Seal(key, PeerRecordDomain, PeerRecordPayloadType, FromHex("0a03010203")),
         RecordErrc::Malformed},
        {"truncated", truncated, RecordErrc::Malformed},
        {"empty", {}, RecordErrc::BadKey},
        {"oversized", Bytes(MaxEnvelopeLength + 1, 0), RecordErrc::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = OpenPeerRecord(c.envelope);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), make_error_code(c.want)) << opened.error().Message();
    }

    // Sealing refuses a record that the key cannot speak for.
    auto sealed = SealPeerRecord(key, foreign);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), make_error_code(RecordErrc::PeerMismatch));
}

TEST(PeerRecord, DecodingBoundsAndSkipsUnknownAddresses)
{
    const PeerId id = idOf(keyFromSeed(seedHex));
    auto withAddrs = [&](std::size_t count, const std::string& addrHex) {
        std::string hex = "0a26" + peerIdHex;
        const std::size_t len = addrHex.size() / 2;
        for (std::size_t i = 0; i < count; ++i) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "1a%02zx0a%02zx", len + 2, len);
            hex += buf + addrHex;
        }
        return FromHex(hex);
    };

    // An address of a protocol we do not know (code 0x3f) is dropped, the others kept.
    Bytes mixed = withAddrs(1, "3f");
    const Bytes good = withAddrs(1, "047f000001060fa1");
    mixed.insert(mixed.end(), good.begin() + 40, good.end());
    auto decoded = DecodePeerRecord(mixed);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->peerId, id);
    EXPECT_EQ(decoded->addrs, std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/4001")});

    EXPECT_TRUE(DecodePeerRecord(withAddrs(MaxRecordAddrs, "047f000001060fa1")));
    auto tooMany = DecodePeerRecord(withAddrs(MaxRecordAddrs + 1, "047f000001060fa1"));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error(), make_error_code(RecordErrc::TooManyAddrs));

    auto badId = DecodePeerRecord(FromHex("0a03010203"));
    ASSERT_FALSE(badId);
    EXPECT_EQ(badId.error(), make_error_code(RecordErrc::Malformed));
}

TEST(PeerRecord, NextSeqGrows)
{
    const std::uint64_t first = NextSeq(0);
    EXPECT_GT(first, 1'600'000'000'000'000'000u);  // Unix time in nanoseconds
    EXPECT_GT(NextSeq(first), first);
    const std::uint64_t future = first + 1'000'000'000'000;
    EXPECT_EQ(NextSeq(future), future + 1);
}

}  // namespace
}  // namespace p2p::record
