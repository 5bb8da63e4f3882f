// X25519, ChaCha20-Poly1305 and HKDF-SHA256 against their RFC vectors, plus the error paths.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/crypto/chachaPoly.hpp"
#include "p2p/crypto/hkdf.hpp"
#include "p2p/crypto/x25519.hpp"
#include "tests/support/hex.hpp"

namespace p2p::crypto {
namespace {

using testing_support::FromHex;

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view text)
{
    std::array<std::uint8_t, N> out{};
    auto v = FromHex(text);
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(X25519, Rfc7748AliceAndBob)
{
    auto alice = X25519FromPrivate(FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = X25519FromPrivate(FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(alice->publicKey, (arr<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
    EXPECT_EQ(bob->publicKey, (arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")));
    const auto shared = arr<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // From the private key alone and from the whole pair.
    auto ab = X25519(alice->privateKey, bob->publicKey);
    auto ba = X25519(bob->privateKey, alice->publicKey);
    auto abPair = X25519(*alice, bob->publicKey);
    auto baPair = X25519(*bob, alice->publicKey);
    ASSERT_TRUE(ab && ba && abPair && baPair);
    EXPECT_EQ(*ab, shared);
    EXPECT_EQ(*ba, shared);
    EXPECT_EQ(*abPair, shared);
    EXPECT_EQ(*baPair, shared);
}

TEST(X25519, GeneratedPairsAgreeAndDiffer)
{
    auto a = X25519Generate();
    auto b = X25519Generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->publicKey, b->publicKey);
    auto ab = X25519(a->privateKey, b->publicKey);
    auto ba = X25519(b->privateKey, a->publicKey);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
}

TEST(X25519, RejectsLowOrderPeerKeyAndBadLength)
{
    auto a = X25519Generate();
    ASSERT_TRUE(a);
    EXPECT_FALSE(X25519(a->privateKey, X25519Key{}));  // all-zero point: shared secret would be zero
    EXPECT_FALSE(X25519(*a, X25519Key{}));
    EXPECT_FALSE(X25519FromPrivate(FromHex("0102")));
}

// RFC 8439 section 2.8.2.
const auto rfcKey = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const auto rfcNonce = arr<12>("070000004041424344454647");
const auto rfcAd = FromHex("50515253c0c1c2c3c4c5c6c7");
const std::string rfcText =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
const auto rfcSealed = FromHex(
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
    "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691");

TEST(ChaChaPoly, Rfc8439Vector)
{
    std::vector<std::uint8_t> sealed;
    ASSERT_TRUE(ChaChaPolySeal(rfcKey, rfcNonce, rfcAd, bytes(rfcText), sealed));
    EXPECT_EQ(sealed, rfcSealed);
    std::vector<std::uint8_t> opened{0xaa};  // appends after what is there
    ASSERT_TRUE(ChaChaPolyOpen(rfcKey, rfcNonce, rfcAd, rfcSealed, opened));
    EXPECT_EQ(opened.front(), 0xaa);
    EXPECT_EQ(std::string(opened.begin() + 1, opened.end()), rfcText);
}

TEST(ChaChaPoly, EmptyPlaintextIsJustATag)
{
    std::vector<std::uint8_t> sealed, opened;
    ASSERT_TRUE(ChaChaPolySeal(rfcKey, rfcNonce, {}, {}, sealed));
    EXPECT_EQ(sealed.size(), ChaChaPolyTagSize);
    ASSERT_TRUE(ChaChaPolyOpen(rfcKey, rfcNonce, {}, sealed, opened));
    EXPECT_TRUE(opened.empty());
}

TEST(ChaChaPoly, OpenRejectsEveryTampering)
{
    struct Case
    {
        const char* name;
        int flipByte;
        bool changeAd;
        bool changeNonce;
        std::size_t truncate;
    };
    const Case cases[] = {
        {"ciphertext bit", 0, false, false, 0},
        {"tag bit", static_cast<int>(rfcSealed.size()) - 1, false, false, 0},
        {"other ad", -1, true, false, 0},
        {"other nonce", -1, false, true, 0},
        {"shorter than tag", -1, false, false, rfcSealed.size() - 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sealed = rfcSealed;
        if (c.flipByte >= 0) sealed[static_cast<std::size_t>(c.flipByte)] ^= 1;
        sealed.resize(sealed.size() - c.truncate);
        auto ad = rfcAd;
        if (c.changeAd) ad[0] ^= 1;
        auto nonce = rfcNonce;
        if (c.changeNonce) nonce[11] ^= 1;
        std::vector<std::uint8_t> opened{1, 2, 3};
        EXPECT_FALSE(ChaChaPolyOpen(rfcKey, nonce, ad, sealed, opened));
        EXPECT_EQ(opened, (std::vector<std::uint8_t>{1, 2, 3}));
    }
}

TEST(Hkdf, Rfc5869Vectors)
{
    // Test cases 1, 2 (inputs longer than a hash block) and 3 (empty salt and info).
    auto one = HkdfSha256(FromHex("000102030405060708090a0b0c"),
                          FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), FromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, FromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    std::vector<std::uint8_t> ikm, salt, info;
    for (int i = 0; i < 80; ++i) {
        ikm.push_back(static_cast<std::uint8_t>(i));
        salt.push_back(static_cast<std::uint8_t>(0x60 + i));
        info.push_back(static_cast<std::uint8_t>(0xb0 + i));
    }
    auto two = HkdfSha256(salt, ikm, info, 82);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two,
              FromHex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e59"
                      "0e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"));
    auto three = HkdfSha256({}, FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, 42);
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, FromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(Hkdf, RejectsLengthOutOfRange)
{
    EXPECT_FALSE(HkdfSha256({}, bytes("k"), {}, 0));
    EXPECT_FALSE(HkdfSha256({}, bytes("k"), {}, HkdfSha256MaxLength + 1));
    EXPECT_TRUE(HkdfSha256({}, bytes("k"), {}, HkdfSha256MaxLength));
}

}  // namespace
}  // namespace p2p::crypto
