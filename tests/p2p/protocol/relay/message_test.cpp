// Relay message codec: byte layouts built from the field numbers (and the published examples),
// the fields always written, what decoding refuses and what it passes over, status names.
#include "p2p/protocol/relay/message.hpp"

#include <string>

#include <gtest/gtest.h>

#include "p2p/protocol/relay/error.hpp"
#include "p2p/protocol/relay/frame.hpp"
#include "wire.hpp"

namespace p2p::relay {
namespace {

using namespace test;

// A relay's address as it lists it in a reservation.
Multiaddr relayAddr()
{
    return Multiaddr::Parse("/ip4/198.51.100.7/tcp/4001")->Encapsulate(*Multiaddr::FromPeerId(Initiator()));
}

// Writes both fields whatever their values. A limit with one part unset needs its single field
// spelled out, as the data-only case does.
Bytes limitBytes(std::uint32_t duration, std::uint64_t data)
{
    return Cat({VarintField(1, duration), VarintField(2, data)});
}

// Every row is used in both directions: the message must encode to the bytes, and the bytes must
// decode to the message.
TEST(RelayMessage, HopWireLayout)
{
    struct Case
    {
        std::string_view name;
        HopMessage message;
        Bytes bytes;
    };
    // Hop messages number their fields type 1, peer 2, reservation 3, limit 4 and status 5, and
    // the encoder must write them in that order because whole byte strings are compared. A
    // reservation's expiry is written even when zero, while an unset duration in a limit leaves no
    // bytes at all.
    const Case cases[] = {
        {"RESERVE writes its zero type", HopMessage{.type = HopType::Reserve}, VarintField(1, 0)},
        {"CONNECT", HopMessage{.type = HopType::Connect, .peer = RelayPeer{.id = Target()}},
         Cat({VarintField(1, 1), BytesField(2, BytesField(1, TargetIdBytes))})},
        {"CONNECT with the target's addresses",
         HopMessage{.type = HopType::Connect, .peer = RelayPeer{.id = Target(), .addrs = {relayAddr()}}},
         Cat({VarintField(1, 1),
              BytesField(2, Cat({BytesField(1, TargetIdBytes), BytesField(2, relayAddr().Bytes())}))})},
        {"STATUS OK", HopMessage{.type = HopType::Status, .status = Status::Ok},
         Cat({VarintField(1, 2), VarintField(5, 100)})},
        {"STATUS OK with reservation and limit",
         HopMessage{.type = HopType::Status,
                    .reservation =
                        Reservation{.expireUnixSeconds = 1800000000, .addrs = {relayAddr()}, .voucher = Bytes{1, 2}},
                    .limit = Limit{.durationSeconds = 120, .dataBytes = 131072},
                    .status = Status::Ok},
         Cat({VarintField(1, 2),
              BytesField(3,
                         Cat({VarintField(1, 1800000000), BytesField(2, relayAddr().Bytes()), BytesField(3, {1, 2})})),
              BytesField(4, limitBytes(120, 131072)), VarintField(5, 100)})},
        {"a reservation writes its zero expiry",
         HopMessage{.type = HopType::Status, .reservation = Reservation{}, .status = Status::Ok},
         Cat({VarintField(1, 2), BytesField(3, VarintField(1, 0)), VarintField(5, 100)})},
        {"a limit of data only",
         HopMessage{.type = HopType::Status, .limit = Limit{.dataBytes = 4096}, .status = Status::Ok},
         Cat({VarintField(1, 2), BytesField(4, VarintField(2, 4096)), VarintField(5, 100)})},
        {"STATUS NO_RESERVATION", HopMessage{.type = HopType::Status, .status = Status::NoReservation},
         Cat({VarintField(1, 2), VarintField(5, 204)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeHopMessage(c.message), c.bytes);
        // Decodes the hand-built bytes and not the encoder's output, so an error made alike in
        // both directions cannot cancel itself out.
        auto decoded = DecodeHopMessage(c.bytes);
        ASSERT_TRUE(decoded) << decoded.error().Message();
        // Comparing whole messages also checks that fields absent from the wire stay unset and do
        // not turn into defaults.
        EXPECT_EQ(*decoded, c.message);
    }
}

TEST(RelayMessage, StopWireLayout)
{
    struct Case
    {
        std::string_view name;
        StopMessage message;
        Bytes bytes;
    };
    // Stop messages have their own numbers: CONNECT is 0 and STATUS is 1, where hop uses 1 and 2,
    // and limit and status move to fields 3 and 4. A codec shared without care would mix them up.
    // Status 400 needs a two-byte varint, 90 03, since 400 = 3 * 128 + 16.
    const Case cases[] = {
        {"CONNECT writes its zero type", StopMessage{.type = StopType::Connect, .peer = RelayPeer{.id = Initiator()}},
         Cat({VarintField(1, 0), BytesField(2, BytesField(1, InitiatorIdBytes))})},
        {"CONNECT with a limit",
         StopMessage{.type = StopType::Connect, .peer = RelayPeer{.id = Initiator()}, .limit = Limit{120, 131072}},
         Cat({VarintField(1, 0), BytesField(2, BytesField(1, InitiatorIdBytes)),
              BytesField(3, limitBytes(120, 131072))})},
        {"STATUS OK", StopMessage{.type = StopType::Status, .status = Status::Ok},
         Cat({VarintField(1, 1), VarintField(4, 100)})},
        {"STATUS MALFORMED_MESSAGE", StopMessage{.type = StopType::Status, .status = Status::MalformedMessage},
         Cat({VarintField(1, 1), VarintField(4, 400)})},
        {"STATUS UNEXPECTED_MESSAGE", StopMessage{.type = StopType::Status, .status = Status::UnexpectedMessage},
         Cat({VarintField(1, 1), VarintField(4, 401)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeStopMessage(c.message), c.bytes);
        auto decoded = DecodeStopMessage(c.bytes);
        ASSERT_TRUE(decoded) << decoded.error().Message();
        EXPECT_EQ(*decoded, c.message);
    }
}

// The hex is fixed text, independent of VarintField and BytesField, so it would expose a mistake
// that those helpers share with the codec.
TEST(RelayMessage, PublishedFramedExamples)
{
    using testing_support::FromHex;
    // 02 is the frame length, 08 the key of field 1 as a varint (1 * 8 + 0), and 00 the type.
    EXPECT_EQ(Frame(EncodeHopMessage({.type = HopType::Reserve})), FromHex("020800"));
    // The lengths nest: a 38-byte ID (26) makes a 40-byte peer (28), and with the two-byte type
    // and the peer's key and length the message has 44 bytes (2c).
    EXPECT_EQ(Frame(EncodeHopMessage(HopMessage{.type = HopType::Connect, .peer = RelayPeer{.id = Target()}})),
              FromHex("2c080112280a26002408011220"
                      "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"));
    EXPECT_EQ(Frame(EncodeHopMessage({.type = HopType::Status, .status = Status::Ok})), FromHex("0408022864"));
    // The limit adds eight bytes to such a message, so the length is 52 (34). In it 78 is 120, and
    // 131072 is the varint 80 80 08, that is 8 * 16384.
    EXPECT_EQ(Frame(EncodeStopMessage(
                  {.type = StopType::Connect, .peer = RelayPeer{.id = Initiator()}, .limit = Limit{120, 131072}})),
              FromHex("34080012280a26002408011220"
                      "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
                      "1a060878"
                      "10808008"));
    EXPECT_EQ(Frame(EncodeStopMessage({.type = StopType::Status, .status = Status::Ok})), FromHex("0408012064"));
}

// Goes one way only: the decoder refuses an empty ID, as DecodeRefuses shows. The peer comes out
// as 12 02 0a 00, a present field of length zero.
TEST(RelayMessage, EmptyPeerIdIsStillWritten)
{
    // Peers that decode peer.id as required need it on the wire even when we have none.
    EXPECT_EQ(EncodeHopMessage({.type = HopType::Connect, .peer = RelayPeer{}}),
              Cat({VarintField(1, 1), BytesField(2, BytesField(1, {}))}));
    EXPECT_EQ(EncodeStopMessage({.type = StopType::Connect, .peer = RelayPeer{}}),
              Cat({VarintField(1, 0), BytesField(2, BytesField(1, {}))}));
}

TEST(RelayMessage, DecodeRefuses)
{
    // Type and peer share their field numbers in hop and stop messages: each case is tried on both.
    struct Case
    {
        std::string_view name;
        Bytes bytes;
        RelayErrc error;
    };
    // The oversized input is no valid message either, so TooLarge shows that the length is checked
    // before parsing. Type 1 means CONNECT to hop and STATUS to stop, and a bad peer is refused
    // under both. In the last case the digest has the 32 bytes that its length 0x20 announces,
    // which leaves the hash code 0x13 as the reason.
    const Case cases[] = {
        {"over the length bound", Bytes(MaxMessageLength + 1, 0), RelayErrc::TooLarge},
        {"not protobuf", {0xff, 0xff}, RelayErrc::Malformed},
        {"a field cut short", Cat({VarintField(1, 1), Bytes{0x12, 0x05, 0x0a}}), RelayErrc::Malformed},
        {"no type", VarintField(5, 100), RelayErrc::Malformed},
        {"an unknown type", VarintField(1, 7), RelayErrc::Malformed},
        {"a peer without ID", Cat({VarintField(1, 1), BytesField(2, {})}), RelayErrc::Malformed},
        {"a peer with an empty ID", Cat({VarintField(1, 1), BytesField(2, BytesField(1, {}))}), RelayErrc::Malformed},
        {"a peer with a garbage ID", Cat({VarintField(1, 1), BytesField(2, BytesField(1, {0x12, 0x03, 1, 2, 3}))}),
         RelayErrc::Malformed},
        {"a peer ID with a hash we do not take",
         Cat({VarintField(1, 1), BytesField(2, BytesField(1, Cat({Bytes{0x13, 0x20}, Bytes(32, 7)})))}),
         RelayErrc::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hop = DecodeHopMessage(c.bytes);
        ASSERT_FALSE(hop);
        EXPECT_EQ(hop.error(), make_error_code(c.error)) << hop.error().Message();
        auto stop = DecodeStopMessage(c.bytes);
        ASSERT_FALSE(stop);
        EXPECT_EQ(stop.error(), make_error_code(c.error)) << stop.error().Message();
    }
}

TEST(RelayMessage, DecodePassesOver)
{
    // Unknown fields, undecodable addresses and status values from a later revision do not spoil
    // the rest of the message.
    const Bytes unknownField = BytesField(15, {1, 2, 3});
    // As a varint these bytes are one complete number, 65535, standing where a multiaddr has its
    // protocol code.
    const Bytes badAddr = {0xff, 0xff, 0x03};
    // The bad address comes before the good one, so the good one survives only if decoding goes on
    // after the bad one.
    auto hop = DecodeHopMessage(
        Cat({VarintField(1, 2),
             BytesField(3, Cat({VarintField(1, 5), BytesField(2, badAddr), BytesField(2, relayAddr().Bytes())})),
             VarintField(5, 205), unknownField}));
    ASSERT_TRUE(hop) << hop.error().Message();
    // Status stays unset for 205, while an unknown type spoils the message. The hop tests see the
    // effect: an answer of 205 ends as Malformed, the same as one with no status.
    EXPECT_EQ(*hop, (HopMessage{.type = HopType::Status,
                                .reservation = Reservation{.expireUnixSeconds = 5, .addrs = {relayAddr()}}}));

    auto stop = DecodeStopMessage(
        Cat({VarintField(1, 0), BytesField(2, Cat({BytesField(1, InitiatorIdBytes), BytesField(2, badAddr)})),
             unknownField}));
    ASSERT_TRUE(stop) << stop.error().Message();
    EXPECT_EQ(*stop, (StopMessage{.type = StopType::Connect, .peer = RelayPeer{.id = Initiator()}}));

    // The bound is inclusive.
    const Bytes head = VarintField(1, 2);
    // The 3 is the overhead of field 15: one byte of key (15 * 8 + 2 = 122) and two of length,
    // which holds for a padding of 128 to 16383 bytes.
    Bytes padding(MaxMessageLength - head.size() - 3, 0x61);
    const Bytes exact = Cat({head, BytesField(15, padding)});
    // Guards the sum above: if the bound changed so that the length took another size, this would
    // fail before the decode check could mislead.
    ASSERT_EQ(exact.size(), MaxMessageLength);
    EXPECT_TRUE(DecodeHopMessage(exact));
}

TEST(RelayMessage, StatusNames)
{
    struct Case
    {
        Status status;
        std::string_view name;
    };
    const Case cases[] = {
        {Status::Ok, "OK"},
        {Status::ReservationRefused, "RESERVATION_REFUSED"},
        {Status::ResourceLimitExceeded, "RESOURCE_LIMIT_EXCEEDED"},
        {Status::PermissionDenied, "PERMISSION_DENIED"},
        {Status::ConnectionFailed, "CONNECTION_FAILED"},
        {Status::NoReservation, "NO_RESERVATION"},
        {Status::MalformedMessage, "MALFORMED_MESSAGE"},
        {Status::UnexpectedMessage, "UNEXPECTED_MESSAGE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusName(c.status), c.name);
        // The error code's message is the bare name, without a prefix, for statuses that have one.
        EXPECT_EQ(make_error_code(c.status).message(), c.name);
        EXPECT_TRUE(KnownStatus(static_cast<std::uint32_t>(c.status)));
    }
    // 205 follows NoReservation, the highest 2xx value in use here, so it tests the edge of the
    // known range. Its message falls back to the number.
    EXPECT_FALSE(KnownStatus(205));
    EXPECT_EQ(make_error_code(static_cast<Status>(205)).message(), "relay status 205");
}

}  // namespace
}  // namespace p2p::relay
