// Unsigned varints: known encodings, the 9-byte bound and refusal of non-minimal forms.
#include "p2p/base/varint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Varint, KnownEncodingsRoundTrip)
{
    struct Case
    {
        std::uint64_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7f}},
        {128, {0x80, 0x01}},
        {255, {0xff, 0x01}},
        {300, {0xac, 0x02}},
        {16384, {0x80, 0x80, 0x01}},
        {MaxVarintValue, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out;
        AppendVarint(out, c.value);
        EXPECT_EQ(out, c.bytes);
        EXPECT_EQ(VarintLength(c.value), c.bytes.size());
        // Trailing bytes belong to the next field and are not consumed.
        Bytes in = c.bytes;
        in.push_back(0xAA);
        auto read = ReadVarint(in);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->value, c.value);
        EXPECT_EQ(read->length, c.bytes.size());
    }
}

TEST(Varint, RejectsMalformed)
{
    struct Case
    {
        std::string_view name;
        Bytes bytes;
        VarintErrc want;
    };
    const Case cases[] = {
        {"empty", {}, VarintErrc::Truncated},
        {"continuation at end", {0x80}, VarintErrc::Truncated},
        {"eight continuation bytes", Bytes(8, 0xff), VarintErrc::Truncated},
        {"1 padded to two bytes", {0x81, 0x00}, VarintErrc::NotMinimal},
        {"0 padded to two bytes", {0x80, 0x00}, VarintErrc::NotMinimal},
        {"zero group after 9 bytes worth", {0xff, 0x80, 0x00}, VarintErrc::NotMinimal},
        {"ten bytes", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, VarintErrc::TooLong},
        {"nine continuation bytes, input ends", Bytes(9, 0x80), VarintErrc::TooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = ReadVarint(c.bytes);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), make_error_code(c.want));
    }
}

}  // namespace
}  // namespace p2p
