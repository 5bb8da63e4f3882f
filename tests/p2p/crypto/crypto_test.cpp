// OpenSSL wrappers: RFC 8032 vectors, fresh keys, and the foreign-key verifiers against keys and
// signatures made by OpenSSL directly.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/crypto/ed25519.hpp"
#include "p2p/crypto/error.hpp"
#include "p2p/crypto/random.hpp"
#include "p2p/crypto/sha256.hpp"
#include "p2p/crypto/verify.hpp"
#include "tests/support/hex.hpp"

namespace p2p::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing_support::FromHex;

template <typename C>
Bytes bytes(const C& c)
{
    return Bytes(c.begin(), c.end());
}

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(bytes(Sha256({})), FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    const Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(bytes(Sha256(abc)), FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Ed25519, Rfc8032Vectors)
{
    struct Case
    {
        std::string_view seed, pub, msg, sig;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "aeeb00d291612bb0c00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pub);
        auto key = Ed25519PrivateKey::FromSeed(FromHex(c.seed));
        ASSERT_TRUE(key);
        EXPECT_EQ(bytes(key->PublicKey()), FromHex(c.pub));
        auto sig = key->Sign(FromHex(c.msg));
        ASSERT_TRUE(sig);
        EXPECT_EQ(bytes(*sig), FromHex(c.sig));
        EXPECT_TRUE(Ed25519Verify(FromHex(c.pub), FromHex(c.msg), *sig));
        Bytes bad = bytes(*sig);
        bad[10] ^= 1;
        EXPECT_FALSE(Ed25519Verify(FromHex(c.pub), FromHex(c.msg), bad));
        EXPECT_FALSE(Ed25519Verify(FromHex(c.pub), Bytes{1, 2, 3}, *sig));
    }
    EXPECT_FALSE(Ed25519PrivateKey::FromSeed(Bytes(31, 1)));
    EXPECT_FALSE(Ed25519Verify(Bytes(31, 1), {}, Bytes(64, 0)));
    EXPECT_FALSE(Ed25519Verify(Bytes(32, 1), {}, Bytes(63, 0)));
}

TEST(Ed25519, GeneratedKeysDifferAndSign)
{
    auto a = Ed25519PrivateKey::Generate();
    auto b = Ed25519PrivateKey::Generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->PublicKey(), b->PublicKey());
    const Bytes msg{'h', 'i'};
    auto sig = a->Sign(msg);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(Ed25519Verify(a->PublicKey(), msg, *sig));
    EXPECT_FALSE(Ed25519Verify(b->PublicKey(), msg, *sig));

    // A moved-from key keeps no secret.
    Ed25519PrivateKey moved = std::move(*a);
    EXPECT_EQ(bytes(a->Seed()), Bytes(Ed25519SeedSize, 0));
    EXPECT_NE(bytes(moved.Seed()), Bytes(Ed25519SeedSize, 0));
}

TEST(Random, FillsBuffers)
{
    Bytes a(64), b(64);
    ASSERT_TRUE(SecureRandom(a));
    ASSERT_TRUE(SecureRandom(b));
    EXPECT_NE(a, b);
}

// Keys and signatures made by OpenSSL itself, in the encodings peers send.
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes pkix(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

Bytes signSha256(EVP_PKEY* key, const Bytes& msg)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

using VerifyFunc = Result<bool> (*)(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                    std::span<const std::uint8_t>);

void checkVerifier(VerifyFunc verify, const Bytes& key, EVP_PKEY* signer)
{
    const Bytes msg{'p', 'e', 'e', 'r'};
    const Bytes sig = signSha256(signer, msg);
    auto ok = verify(key, msg, sig);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_TRUE(*ok);
    auto wrongMsg = verify(key, Bytes{'x'}, sig);
    ASSERT_TRUE(wrongMsg);
    EXPECT_FALSE(*wrongMsg);
    auto garbage = verify(key, msg, Bytes{0x30, 0x01});
    ASSERT_TRUE(garbage);
    EXPECT_FALSE(*garbage);
    Bytes truncated(key.begin(), key.end() - 1);
    auto bad = verify(truncated, msg, sig);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), make_error_code(CryptoErrc::InvalidKey));
}

TEST(Verify, Rsa)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(key);
    checkVerifier(RsaVerify, pkix(key.get()), key.get());

    Pkey small(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    const Bytes msg{'m'};
    auto refused = RsaVerify(pkix(small.get()), msg, signSha256(small.get(), msg));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), make_error_code(CryptoErrc::InvalidKey));
}

TEST(Verify, EcdsaP256)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(key);
    checkVerifier(EcdsaP256Verify, pkix(key.get()), key.get());

    // Another curve, and another key type, under the P-256 verifier.
    Pkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    EXPECT_FALSE(EcdsaP256Verify(pkix(p384.get()), {}, {}));
    Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    EXPECT_FALSE(EcdsaP256Verify(pkix(rsa.get()), {}, {}));
}

TEST(Verify, Secp256k1CompressedAndUncompressed)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
    ASSERT_TRUE(key);
    for (const char* format : {"compressed", "uncompressed"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, format), 1);
        unsigned char buf[65];
        std::size_t len = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len),
                  1);
        checkVerifier(Secp256k1Verify, Bytes(buf, buf + len), key.get());
    }
    // A compressed prefix on a point that is not on the curve.
    Bytes offCurve(33, 0xff);
    offCurve[0] = 0x02;
    auto r = Secp256k1Verify(offCurve, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(CryptoErrc::InvalidKey));
}

}  // namespace
}  // namespace p2p::crypto
