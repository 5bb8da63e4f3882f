// QUIC varints: the published sample encodings, every length boundary, and input that ends early.
#include "p2p/transport/webtransport/quicVarint.hpp"

#include <gtest/gtest.h>

#include "p2p/transport/webtransport/error.hpp"
#include "tests/support/hex.hpp"

namespace p2p::wt {
namespace {

using testing_support::FromHex;

TEST(QuicVarint, SampleEncodingsRead)
{
    // The sample encodings of RFC 9000's appendix, the last one longer than it needs to be.
    struct Case
    {
        std::string_view hex;
        std::uint64_t value;
    };
    constexpr Case cases[] = {
        {"c2197c5eff14e88c", 151288809941952652}, {"9d7f3e7d", 494878333}, {"7bbd", 15293}, {"25", 37}, {"4025", 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto bytes = FromHex(c.hex);
        auto read = ReadQuicVarint(bytes);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->value, c.value);
        EXPECT_EQ(read->length, bytes.size());
        // Every shorter prefix is an incomplete varint, not a wrong value.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto cut = ReadQuicVarint(std::span(bytes).first(n));
            ASSERT_FALSE(cut);
            EXPECT_EQ(cut.error(), H3Errc::Truncated);
        }
    }
}

TEST(QuicVarint, LengthBoundariesRoundTrip)
{
    struct Case
    {
        std::uint64_t value;
        std::size_t length;
    };
    constexpr Case cases[] = {
        {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4}, {1u << 30, 8}, {MaxQuicVarint, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::uint8_t> out{0xee};  // appending leaves what is there alone
        AppendQuicVarint(out, c.value);
        ASSERT_EQ(out.size(), 1 + c.length);
        EXPECT_EQ(out[0], 0xee);
        EXPECT_EQ(QuicVarintLength(c.value), c.length);
        auto read = ReadQuicVarint(std::span(out).subspan(1));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->value, c.value);
        EXPECT_EQ(read->length, c.length);
    }
}

}  // namespace
}  // namespace p2p::wt
