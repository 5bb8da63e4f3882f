// Tests of the yamux frame header codec.
#include "p2p/muxer/yamux/frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.hpp"

namespace p2p::yamux {
namespace {

using testing_support::FromHex;

TEST(Frame, GoldenHeaders)
{
    struct Case
    {
        const char* name;
        FrameHeader header;
        std::string_view hex;
    };
    // A header is 12 bytes: version 0, type, two bytes of flags, four of stream ID and four of
    // length, high byte first. The 256 KiB grant is 262144 = 0x00040000, hence the ending
    // 00040000. A ping uses stream 0 and carries its number, 7, in the length field. The last row
    // sets high bits everywhere to catch truncation or sign extension.
    const Case cases[] = {
        {"open stream 1", {FrameType::WindowUpdate, flag::Syn, 1, 0}, "000100010000000100000000"},
        {"accept stream 1", {FrameType::WindowUpdate, flag::Ack, 1, 0}, "000100020000000100000000"},
        {"data 5 bytes", {FrameType::Data, 0, 1, 5}, "000000000000000100000005"},
        {"grant 256 KiB", {FrameType::WindowUpdate, 0, 1, 262144}, "000100000000000100040000"},
        {"half-close", {FrameType::WindowUpdate, flag::Fin, 1, 0}, "000100040000000100000000"},
        {"reset", {FrameType::WindowUpdate, flag::Rst, 1, 0}, "000100080000000100000000"},
        {"ping request 7", {FrameType::Ping, flag::Syn, 0, 7}, "000200010000000000000007"},
        {"ping reply 7", {FrameType::Ping, flag::Ack, 0, 7}, "000200020000000000000007"},
        {"go away normal", {FrameType::GoAway, 0, 0, 0}, "000300000000000000000000"},
        {"all fields high", {FrameType::Data, 0xffff, 0xfffffffe, 0xfffffffd}, "0000fffffffffffefffffffd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = EncodeHeader(c.header);
        // The encoder's result is copied into a vector so that it can be compared with what
        // FromHex returns.
        EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), FromHex(c.hex));
        auto decoded = DecodeHeader(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.header);
    }
}

TEST(Frame, RejectsBadHeaders)
{
    struct Case
    {
        const char* name;
        std::string_view hex;
        Errc error;
    };
    // Eleven bytes is one short of a header. Type 4 is the first value above go-away's 3, and 255
    // is the largest a byte can hold. Apart from the field under test, the version and type rows
    // are well formed, so each points at a single check.
    const Case cases[] = {
        {"empty", "", Errc::Truncated},
        {"eleven bytes", "0001000100000001000000", Errc::Truncated},
        {"version 1", "010100010000000100000000", Errc::BadVersion},
        {"type 4", "000400000000000000000000", Errc::BadType},
        {"type 255", "00ff00000000000000000000", Errc::BadType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = DecodeHeader(FromHex(c.hex));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), make_error_code(c.error));
    }
}

}  // namespace
}  // namespace p2p::yamux
