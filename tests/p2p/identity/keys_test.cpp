// Key encodings: canonical output, lenient but checked input, signatures through PublicKey.
#include "p2p/identity/keys.hpp"

#include <gtest/gtest.h>

#include "p2p/identity/error.hpp"
#include "tests/support/hex.hpp"

namespace p2p {
namespace {

using testing_support::FromHex;
using Bytes = std::vector<std::uint8_t>;

// Hex of a 32-byte seed; the constant below it is the public key this seed yields. Change them
// only as a pair, since PrivateKey::Decode refuses a public half that does not fit the seed.
constexpr std::string_view seed = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
constexpr std::string_view pub = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(Keys, PublicKeyDecoding)
{
    const std::string key(pub);
    struct Case
    {
        std::string_view name;
        std::string hex;
        bool valid;
    };
    // Protobuf bytes: 08 01 is field 1 with key type 1, 12 20 is field 2 with 32 bytes of data,
    // and 18 01 is a field 3 that the decoder skips. Dropping two hex digits removes one byte:
    // with length 1f the framing still fits and only the key size is wrong, while with length 20
    // the data ends too early.
    const Case cases[] = {
        {"canonical", "08011220" + key, true},
        {"fields swapped", "12201220" + key, false},  // type 2 = secp256k1 with 32 bytes
        {"fields in reverse order", "1220" + key + "0801", true},
        {"unknown field skipped", "08011220" + key + "1801", true},
        {"data missing", "0801", false},
        {"type missing", "1220" + key, false},
        {"unknown key type", "08041220" + key, false},
        {"short ed25519 key", "0801121f" + key.substr(2), false},
        {"truncated", "08011220" + key.substr(2), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = PublicKey::Decode(FromHex(c.hex));
        ASSERT_EQ(decoded.has_value(), c.valid);
        if (decoded) {
            EXPECT_EQ(decoded->Type(), KeyType::Ed25519);
            EXPECT_EQ(decoded->Data(), FromHex(pub));
            // Whatever the input order, the encoding is the canonical one.
            EXPECT_EQ(decoded->Encode(), FromHex("08011220" + key));
        }
    }
}

TEST(Keys, PrivateKeyForms)
{
    const std::string s(seed), p(pub);
    struct Case
    {
        std::string_view name;
        std::string hex;
        bool valid;
    };
    // Length 40 is 64 bytes, seed then public key; length 60 is 96 bytes, with the public key
    // repeated. The 64 zero digits stand in for 32 bytes, so the lengths stay right and only the
    // comparison of keys can fail.
    const Case cases[] = {
        {"seed and public", "08011240" + s + p, true},
        {"legacy with two public copies", "08011260" + s + p + p, true},
        {"legacy with a wrong copy", "08011260" + s + p + std::string(64, '0'), false},
        {"public does not match seed", "08011240" + s + std::string(64, '0'), false},
        {"seed only", "08011220" + s, false},
        {"secp256k1", "08021220" + s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = PrivateKey::Decode(FromHex(c.hex));
        ASSERT_EQ(key.has_value(), c.valid);
        if (key) {
            EXPECT_EQ(key->GetPublic().Data(), FromHex(pub));
            // The legacy form is read but never written back: its second public copy is dropped.
            EXPECT_EQ(key->Encode(), FromHex("08011240" + s + p));
        }
    }
}

TEST(Keys, SignaturesVerifyThroughThePublicKey)
{
    auto key = PrivateKey::Generate();
    ASSERT_TRUE(key);
    const Bytes msg{'n', 'o', 'd', 'e'};
    auto sig = key->Sign(msg);
    ASSERT_TRUE(sig);
    const PublicKey publicKey = key->GetPublic();
    // Verify returns a result holding a bool, so the star reads the verdict; without it the check
    // would pass for a wrong signature too.
    EXPECT_TRUE(*publicKey.Verify(msg, *sig));
    auto decoded = PublicKey::Decode(publicKey.Encode());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded->Verify(msg, *sig));
    Bytes bad = *sig;
    bad[0] ^= 0x80;
    EXPECT_FALSE(*publicKey.Verify(msg, bad));

    // Key data of the right size that is no key at all is an error, not a false.
    auto garbage = PublicKey::Make(KeyType::Rsa, Bytes(300, 0x01));
    // Make takes these bytes without checking that they form an RSA key, so the failure first
    // shows in Verify.
    ASSERT_TRUE(garbage);
    EXPECT_FALSE(garbage->Verify(msg, *sig));
}

}  // namespace
}  // namespace p2p
