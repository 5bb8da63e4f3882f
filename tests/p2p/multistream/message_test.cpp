// Tests of the multistream-select message codec.
#include "p2p/multistream/message.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/hex.hpp"

namespace p2p::multistream {
namespace {

using testing_support::FromHex;

// A string_view made from a literal stops at its first zero byte, so inputs that contain one are
// written as byte lists below.
std::vector<std::uint8_t> raw(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Message, EncodesGoldenBytes)
{
    struct Case
    {
        std::string_view text, hex;
    };
    // The prefix counts the newline but not itself: "/noise" has six characters, so it is 07, and
    // the 18 characters of "/multistream/1.0.0" give 13, hex for 19.
    const Case cases[] = {
        {"/multistream/1.0.0", "132f6d756c746973747265616d2f312e302e300a"},
        {"/noise", "072f6e6f6973650a"},
        {"/yamux/1.0.0", "0d2f79616d75782f312e302e300a"},
        {"na", "036e610a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint8_t> out;
        AppendMessage(out, c.text);
        EXPECT_EQ(out, FromHex(c.hex));
        // There are three outcomes: an error, a success without a value when more bytes are
        // needed, and a decoded message.
        auto decoded = DecodeMessage(out);
        ASSERT_TRUE(decoded);
        ASSERT_TRUE(decoded->has_value());
        EXPECT_EQ((*decoded)->text, c.text);
        EXPECT_EQ((*decoded)->length, out.size());
    }
}

TEST(Message, LongestMessageRoundTripsWithTwoByteLength)
{
    // The newline takes one byte of the allowed length, so this is the longest text that fits.
    const std::string text(MaxMessageLength - 1, 'a');
    std::vector<std::uint8_t> out;
    AppendMessage(out, text);
    EXPECT_EQ(out.size(), 2 + MaxMessageLength);
    auto decoded = DecodeMessage(out);
    ASSERT_TRUE(decoded && decoded->has_value());
    EXPECT_EQ((*decoded)->text, text);
}

TEST(Message, DecodeNeedsMoreOrFails)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool complete;              // a message came out
        std::optional<Errc> error;  // or this error
    };
    std::vector<std::uint8_t> trailing = raw("\x03na\nXYZ");
    // The bytes 81 08 mean 1 + 8 * 128 = 1025 and are refused from the prefix alone, before a body
    // arrives. A lone 81 may still become a valid length, so it just waits. 83 00 spells 3 in two
    // bytes where one would do. Length zero leaves no room for the newline.
    const Case cases[] = {
        {"empty input", {}, false, std::nullopt},
        {"prefix only", {0x07}, false, std::nullopt},
        {"partial body", raw("\x07/noi"), false, std::nullopt},
        {"first byte of two-byte length", {0x81}, false, std::nullopt},
        {"bytes after message stay", trailing, true, std::nullopt},
        {"missing newline", raw("\x03nax"), false, Errc::MissingNewline},
        {"zero length", {0x00}, false, Errc::MissingNewline},
        {"length 1025", {0x81, 0x08}, false, Errc::TooLong},
        {"three-byte length", {0x80, 0x80, 0x01}, false, Errc::TooLong},
        {"non-minimal length", {0x83, 0x00}, false, Errc::BadLength},
        {"newline inside", raw("\x04n\na\n"), false, Errc::BadText},
        {"invalid utf-8", raw("\x03\xff\xfe\n"), false, Errc::BadText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = DecodeMessage(c.bytes);
        if (c.error) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), make_error_code(*c.error));
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error().Message();
        EXPECT_EQ(decoded->has_value(), c.complete);
    }
    auto decoded = DecodeMessage(trailing);
    // One prefix byte and three body bytes are consumed; XYZ is left for the caller.
    EXPECT_EQ((*decoded)->length, 4u);
}

}  // namespace
}  // namespace p2p::multistream
