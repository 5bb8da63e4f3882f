// base58btc and multibase: the published vectors, round trips in every base, malformed texts.
#include "p2p/base/multibase.hpp"

#include <random>

#include <gtest/gtest.h>

#include "p2p/base/base58.hpp"

namespace p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Multibase, PublishedVectors)
{
    Bytes yes = ascii("yes mani !");
    Bytes zeroYes = yes;
    zeroYes.insert(zeroYes.begin(), 0x00);
    struct Case
    {
        Multibase base;
        const Bytes& bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {Multibase::Base58Btc, yes, "z7paNL19xttacUY"},          {Multibase::Base32, yes, "bpfsxgidnmfxgsibb"},
        {Multibase::Base32Upper, yes, "BPFSXGIDNMFXGSIBB"},      {Multibase::Base36, yes, "k2lcpzo5yikidynfl"},
        {Multibase::Base16, yes, "f796573206d616e692021"},       {Multibase::Base64, yes, "meWVzIG1hbmkgIQ"},
        {Multibase::Base64Url, yes, "ueWVzIG1hbmkgIQ"},          {Multibase::Base64Pad, yes, "MeWVzIG1hbmkgIQ=="},
        {Multibase::Base32Pad, yes, "cpfsxgidnmfxgsibb"},        {Multibase::Base58Btc, zeroYes, "z17paNL19xttacUY"},
        {Multibase::Base32, zeroYes, "bab4wk4zanvqw42jaee"},     {Multibase::Base36, zeroYes, "k02lcpzo5yikidynfl"},
        {Multibase::Base16, zeroYes, "f00796573206d616e692021"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MultibaseEncode(c.base, c.bytes), c.text);
        auto decoded = MultibaseDecode(c.text);
        ASSERT_TRUE(decoded) << decoded.error().Message();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Multibase, RoundTripsEveryBaseAndLength)
{
    const Multibase bases[] = {
        Multibase::Base16,       Multibase::Base16Upper,    Multibase::Base32,    Multibase::Base32Upper,
        Multibase::Base32Pad,    Multibase::Base32PadUpper, Multibase::Base36,    Multibase::Base36Upper,
        Multibase::Base58Btc,    Multibase::Base64,         Multibase::Base64Pad, Multibase::Base64Url,
        Multibase::Base64UrlPad,
    };
    for (Multibase base : bases) {
        // Every remainder of the bit groups, with leading zeros and high bytes.
        for (std::size_t n = 0; n <= 11; ++n) {
            Bytes bytes;
            for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(i < 2 ? 0 : 0xF0 + i));
            const std::string text = MultibaseEncode(base, bytes);
            SCOPED_TRACE(text);
            auto back = MultibaseDecode(text);
            ASSERT_TRUE(back) << back.error().Message();
            EXPECT_EQ(*back, bytes);
        }
    }
}

// base58 and base36 encode several digits at a time; zero digits inside and between those
// groups, and every length up to a 64-byte key, must still decode to the same bytes.
TEST(Multibase, BigBasesRoundTripRandomAndSparseBytes)
{
    std::mt19937 random(7);
    for (Multibase base : {Multibase::Base58Btc, Multibase::Base36}) {
        for (std::size_t n = 0; n <= 64; ++n) {
            for (int pattern = 0; pattern < 3; ++pattern) {
                Bytes bytes(n);
                for (std::size_t i = 0; i < n; ++i) {
                    const auto r = static_cast<std::uint8_t>(random());
                    // Random; mostly zero bytes; leading zeros then one high byte.
                    bytes[i] = pattern == 0 ? r : pattern == 1 ? (r % 5 == 0 ? r : 0) : (i + 1 == n ? 0xFF : 0);
                }
                const std::string text = MultibaseEncode(base, bytes);
                SCOPED_TRACE(text);
                auto back = MultibaseDecode(text);
                ASSERT_TRUE(back) << back.error().Message();
                EXPECT_EQ(*back, bytes);
            }
        }
    }
}

TEST(Multibase, RejectsMalformed)
{
    struct Case
    {
        std::string_view name, text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"unknown prefix", "xabc"},
        {"reserved Q", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
        {"base58 zero digit", "z0abc"},
        {"base58 letter l", "zl"},
        {"base32 wrong case", "bPFSX"},
        {"base32 impossible length", "bpfs"},
        {"base32 padding in unpadded form", "bpe======"},
        {"base32 padded form short", "cpfsxgidnmfxgsibb="},
        {"base16 odd", "f123"},
        {"base16 not hex", "fzz"},
        {"base64 impossible length", "ma"},
        {"base64url character in base64", "m-_"},
        {"base64 character in base64url", "u+/"},
        {"base64 padded form without padding", "MeWVzIG1hbmkgIQ"},
        {"base64 padding inside", "MYQ=A"},
        {"base64 all padding", "M===="},
        {"base36 upper in lower", "kA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(MultibaseDecode(c.text));
    }
}

TEST(Base58, BoundsQuadraticDecoding)
{
    const std::string longest(MaxBigBaseTextLength, '2');
    EXPECT_TRUE(Base58Decode(longest));
    auto tooLong = Base58Decode(longest + "2");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error(), make_error_code(Errc::LimitExceeded));
}

TEST(Base58, ErrorNamesTheCharacter)
{
    auto bad = Base58Decode("12D3KooW0");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid base58 character \"0\" at offset 8");

    // Digits are read two at a time, and an odd one alone: the first bad character is named,
    // whichever of a pair it is.
    struct Case
    {
        std::string_view text, want;
    };
    const Case cases[] = {
        {"12D3Koo0l", "invalid base58 character \"0\" at offset 7"},
        {"12D3KooWl0", "invalid base58 character \"l\" at offset 8"},
        {"123456789AB0", "invalid base58 character \"0\" at offset 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = Base58Decode(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().Message(), c.want);
    }
}

}  // namespace
}  // namespace p2p
