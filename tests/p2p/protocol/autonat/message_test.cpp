// The AutoNAT codec against the published layout: our DIAL request byte for byte, dial responses
// as servers send them, and every answer the client must refuse.
#include "p2p/protocol/autonat/message.hpp"

#include <string>

#include <gtest/gtest.h>

#include "p2p/base/delimited.hpp"
#include "p2p/protocol/autonat/error.hpp"
#include "wire.hpp"

namespace p2p::autonat {
namespace {

using namespace test;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AutonatMessage, DialRequestHasThePublishedLayout)
{
    // The byte example: DIAL for 12D3KooWBtg3... at /ip4/203.0.113.5/tcp/4001, with its prefix.
    const Bytes published = testing_support::FromHex(
        "38 0800 1234 0a32 0a26 0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
        " 1208 04cb007105060fa1");
    const Multiaddr addrs[] = {ExampleAddr()};
    EXPECT_EQ(Delimit(EncodeDialRequest(Self(), addrs)), published);

    // The type is written although DIAL is 0 (servers take a message without it for no request),
    // and the peer is there without addresses too.
    EXPECT_EQ(EncodeDialRequest(Self(), {}),
              Cat({VarintField(1, 0), BytesField(2, BytesField(1, BytesField(1, SelfIdBytes)))}));
    const Multiaddr two[] = {ExampleAddr(), *Multiaddr::Parse("/ip6/2001:db8::1/tcp/4001")};
    EXPECT_EQ(EncodeDialRequest(Self(), two),
              Cat({VarintField(1, 0),
                   BytesField(2, BytesField(1, Cat({BytesField(1, SelfIdBytes), BytesField(2, two[0].Bytes()),
                                                    BytesField(2, two[1].Bytes())})))}));
}

TEST(AutonatMessage, ReadsDialResponses)
{
    const Bytes addrBytes = ExampleAddr().Bytes();
    const auto withPeer = *Multiaddr::Parse("/ip4/203.0.113.5/tcp/4001/p2p/" + Self().String());
    struct Case
    {
        std::string_view name;
        Bytes body;
        DialResponse want;
    };
    const Case cases[] = {
        // The published OK response, without its length prefix (10).
        {"published OK", testing_support::FromHex("0801 1a0c 0800 1a08 04cb007105060fa1"),
         DialResponse{.status = Status::Ok, .addr = ExampleAddr()}},
        // js names the address it tried, with our peer ID, and its dial error.
        {"E_DIAL_ERROR with text and a full address",
         Response(
             Cat({StatusField(100), BytesField(2, text("connect ECONNREFUSED")), BytesField(3, withPeer.Bytes())})),
         DialResponse{.status = Status::DialError, .statusText = "connect ECONNREFUSED", .addr = withPeer}},
        {"E_DIAL_REFUSED without an address",
         Response(Cat({StatusField(101), BytesField(2, text("no dialable addresses"))})),
         DialResponse{.status = Status::DialRefused, .statusText = "no dialable addresses"}},
        {"E_BAD_REQUEST", Response(StatusField(200)), DialResponse{.status = Status::BadRequest}},
        {"E_INTERNAL_ERROR", Response(StatusField(300)), DialResponse{.status = Status::InternalError}},
        {"an address that does not decode reads as none", Response(Cat({StatusField(0), BytesField(3, {0xff, 0x01})})),
         DialResponse{.status = Status::Ok}},
        {"fields in another order, unknown fields skipped",
         Cat({BytesField(3, Cat({BytesField(3, addrBytes), StatusField(0), VarintField(9, 1)})), VarintField(1, 1),
              VarintField(15, 7)}),
         DialResponse{.status = Status::Ok, .addr = ExampleAddr()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = DecodeDialResponse(c.body);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, c.want);
        // What we would send as a server reads back the same.
        EXPECT_EQ(DecodeDialResponse(EncodeDialResponse(*got)).value(), *got);
    }
}

TEST(AutonatMessage, RefusesAnswersItCannotUse)
{
    const Bytes dialRequest = EncodeDialRequest(Self(), {});
    struct Case
    {
        std::string_view name;
        Bytes body;
        AutonatErrc error;
    };
    const Case cases[] = {
        {"over the length bound", Bytes(MaxMessageLength + 1, 0), AutonatErrc::TooLarge},
        {"not protobuf", {0xff, 0xff, 0xff}, AutonatErrc::Malformed},
        {"a field cut short", Cat({VarintField(1, 1), Bytes{0x1a, 0x05, 0x08}}), AutonatErrc::Malformed},
        {"a DIAL instead of an answer", dialRequest, AutonatErrc::WrongType},
        {"no type", BytesField(3, StatusField(0)), AutonatErrc::WrongType},
        {"an unknown type", Cat({VarintField(1, 7), BytesField(3, StatusField(0))}), AutonatErrc::WrongType},
        {"an empty message", {}, AutonatErrc::WrongType},
        {"DIAL_RESPONSE without dialResponse", VarintField(1, 1), AutonatErrc::MissingResponse},
        {"dialResponse without status", Response(BytesField(2, text("fine"))), AutonatErrc::MissingResponse},
        {"status 1", Response(StatusField(1)), AutonatErrc::UnknownStatus},
        {"status 102", Response(StatusField(102)), AutonatErrc::UnknownStatus},
        // An int32 -1 on the wire: ten bytes of varint.
        {"a negative status", Response(testing_support::FromHex("08 ffffffffffffffffff01")),
         AutonatErrc::UnknownStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = DecodeDialResponse(c.body);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), make_error_code(c.error)) << got.error().Message();
    }
}

}  // namespace
}  // namespace p2p::autonat
