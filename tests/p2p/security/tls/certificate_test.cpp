// The libp2p certificate: the extension codec, the published vectors, and our own certificates.
#include "p2p/security/tls/certificate.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "p2p/security/tls/error.hpp"
#include "p2p/security/tls/extension.hpp"
#include "tests/support/hex.hpp"

namespace p2p::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing_support::FromHex;

// Encodes a SignedKey to DER and decodes it again, expecting both fields back byte for byte. The
// values are filler: four key bytes and a 64-byte signature, so the codec has to carry the fields
// as opaque bytes and leave judging the key to a later step.
TEST(TlsExtension, RoundTrip)
{
    const SignedKey key{{8, 1, 18, 32}, Bytes(64, 0xab)};
    auto der = EncodeSignedKey(key);
    ASSERT_TRUE(der);
    // 0x30 is the DER tag of a SEQUENCE, the outer wrapper around the two fields.
    EXPECT_EQ((*der)[0], 0x30);
    auto back = DecodeSignedKey(*der);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->publicKey, key.publicKey);
    EXPECT_EQ(back->signature, key.signature);
}

// Feeds DecodeSignedKey values that each break the expected shape and requires the same
// BadExtension error for every one, so callers need not tell kinds of damage apart.
TEST(TlsExtension, RejectsMalformedValues)
{
    struct Case
    {
        const char* name;
        Bytes der;
    };
    // Most rows are variations on the valid 300404000400: a SEQUENCE (30) of length 4 holding two
    // empty OCTET STRINGs (0400 each). "Trailing byte" adds ff after the sequence ends. "Length
    // past end" claims 8 content bytes where 4 follow. "Long-form length" writes the length 4 as
    // 81 04, which BER allows, but DER demands the shortest form, the single byte 04.
    const Case cases[] = {
        {"empty", {}},
        {"not a sequence", FromHex("0400")},
        {"one field", FromHex("30020400")},
        {"three fields", FromHex("3006040004000400")},
        {"integer field", FromHex("30050201010400")},
        {"bit strings", FromHex("3006030100030100")},
        {"trailing byte", FromHex("300404000400ff")},
        {"length past end", FromHex("30080400040a")},
        {"long-form length (BER)", FromHex("30810404000400")},
        {"too large",
         [] {
             // resize keeps the two header bytes and fills up with zeros, making the value exactly
             // one byte longer than MaxExtensionLength.
             Bytes b = FromHex("3082");
             b.resize(MaxExtensionLength + 1, 0);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = DecodeSignedKey(c.der);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), make_error_code(TlsErrc::BadExtension));
    }
    EXPECT_TRUE(DecodeSignedKey(FromHex("300404000400")));  // two empty strings decode; the key check rejects them
}

// Runs whole certificates through the two steps a received one takes: ParseCertificateDer decodes
// the bytes, then VerifyCertificate checks them and yields the peer id.
TEST(TlsCertificate, PublishedVectors)
{
    struct Case
    {
        const char* name;
        std::string_view der;
        // The expected peer id in text form; it is not looked at when code is set.
        const char* peer;
        // A default error_code has value 0 and tests false, so {} marks a row that must verify.
        std::error_code code;
    };
    const Case cases[] = {
        {"ed25519",
         "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
         "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010"
         "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d03010703"
         "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66"
         "a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59ddda"
         "ea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a4"
         "35519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d040302034600"
         "3043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a256"
         "82f7248ea1cb764d322ea983ed36a31b77",
         "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv",
         {}},
        {"ecdsa",
         "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
         "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010"
         "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d03010703"
         "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66"
         "a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b30593013"
         "06072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96"
         "fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57"
         "f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe891"
         "8f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf6"
         "1b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a",
         "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE",
         {}},
        {"secp256k1",
         "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
         "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010"
         "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d03010703"
         "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66"
         "a651691606d8173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc69687267"
         "65b820f050263ececf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03"
         "c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a86"
         "48ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00daf"
         "a549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
         "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs",
         {}},
        {"signature does not match key",
         "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
         "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010"
         "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d03010703"
         "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66"
         "a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b30593013"
         "06072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96"
         "fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd15"
         "58df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c"
         "5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a"
         "092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df",
         "", make_error_code(TlsErrc::BadSignature)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cert = ParseCertificateDer(FromHex(c.der));
        // Parsing must succeed for the bad-signature row too: its certificate is well-formed, and
        // the error has to come from VerifyCertificate.
        ASSERT_TRUE(cert) << cert.error().Message();
        auto peer = VerifyCertificate(cert->get());
        if (c.code) {
            ASSERT_FALSE(peer);
            EXPECT_EQ(peer.error(), c.code) << peer.error().Message();
            continue;
        }
        ASSERT_TRUE(peer) << peer.error().Message();
        EXPECT_EQ(peer->peer.String(), c.peer);
    }
}

// Ties MakeCertificate to VerifyCertificate: what we generate must pass our own check and lead
// back to the identity it was made from.
TEST(TlsCertificate, OwnCertificateVerifiesAsOurPeer)
{
    auto identity = PrivateKey::Generate().value();
    auto cert = MakeCertificate(identity);
    ASSERT_TRUE(cert) << cert.error().Message();
    auto peer = VerifyCertificate(cert->cert.get());
    ASSERT_TRUE(peer) << peer.error().Message();
    // The expected id is derived straight from the identity key, so this fails if verification
    // reports the certificate's signing key instead of the identity named in the extension.
    EXPECT_EQ(peer->peer, PeerId::FromPublicKey(identity.GetPublic()).value());
    EXPECT_EQ(peer->key, identity.GetPublic());
    // Survives a DER round trip, as the peer receives it.
    auto der = CertificateDer(cert->cert.get());
    ASSERT_TRUE(der);
    auto parsed = ParseCertificateDer(*der);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(VerifyCertificate(parsed->get()));
    // X.509 stores the version counting from zero, so 2 stands for v3, the version that permits
    // extensions.
    EXPECT_EQ(X509_get_version(parsed->get()), 2);  // v3
}

// Re-signs cert with its own key after a change, so that only the change is under test.
void resign(const Certificate& cert) { ASSERT_GT(X509_sign(cert.cert.get(), cert.key.get(), EVP_sha256()), 0); }

// Applies one change per case to a valid certificate and checks which error it gives. Cases that
// call resign keep the self-signature valid, so the error must come from the change itself.
// "Self-signature broken" skips that step on purpose: notBefore moves to two hours ago, still a
// valid date, but the signed bytes no longer match.
TEST(TlsCertificate, RejectsDoctoredCertificates)
{
    auto identity = PrivateKey::Generate().value();
    struct Case
    {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture; whatever a case needs
        // must come through the Certificate, which it edits in place.
        void (*doctor)(Certificate&);
        std::error_code code;
    };
    const Case cases[] = {
        {"expired",
         [](Certificate& c) {
             // X509_gmtime_adj sets the field to the current time plus the offset in seconds,
             // whatever it held before: here the certificate ended a minute ago.
             X509_gmtime_adj(X509_getm_notAfter(c.cert.get()), -60);
             resign(c);
         },
         make_error_code(TlsErrc::BadCertificate)},
        {"not yet valid",
         [](Certificate& c) {
             // Validity starts an hour from now.
             X509_gmtime_adj(X509_getm_notBefore(c.cert.get()), 3600);
             resign(c);
         },
         make_error_code(TlsErrc::BadCertificate)},
        {"self-signature broken", [](Certificate& c) { X509_gmtime_adj(X509_getm_notBefore(c.cert.get()), -7200); },
         make_error_code(TlsErrc::BadCertificate)},
        {"extension missing",
         [](Certificate& c) {
             // Index 0 must be the libp2p extension, so this depends on MakeCertificate adding it
             // first. X509_delete_ext hands the removed extension to the caller, who has to free
             // it.
             X509_EXTENSION_free(X509_delete_ext(c.cert.get(), 0));
             resign(c);
         },
         make_error_code(TlsErrc::BadExtension)},
        {"unknown critical extension",
         [](Certificate& c) {
             ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
             ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
             // The length is passed explicitly because the second byte is zero, which would end a
             // C string early.
             ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
             // The third argument, 1, marks the extension critical. X.509 requires a verifier to
             // reject a critical extension it does not recognise.
             X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 1, os);
             // -1 appends at the end. X509_add_ext stores a copy, so the extension, string and
             // object made here are still ours to free.
             X509_add_ext(c.cert.get(), ext, -1);
             X509_EXTENSION_free(ext);
             ASN1_OCTET_STRING_free(os);
             ASN1_OBJECT_free(obj);
             resign(c);
         },
         make_error_code(TlsErrc::BadCertificate)},
        {"key swapped under the extension",
         [](Certificate& c) {
             EVP_PKEY* other = EVP_EC_gen("P-256");
             X509_set_pubkey(c.cert.get(), other);
             // Signs with the new key directly, as resign would use c.key, which still holds the
             // old one. The self-signature is then valid, but the extension's signature was made
             // over the previous certificate key, hence BadSignature.
             X509_sign(c.cert.get(), other, EVP_sha256());
             // X509_set_pubkey took its own reference; this passes ours to c.key, which releases
             // the old key.
             c.key.reset(other);
         },
         make_error_code(TlsErrc::BadSignature)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh certificate for each case, since doctor changes it in place and the changes must
        // not add up.
        auto cert = MakeCertificate(identity).value();
        c.doctor(cert);
        auto peer = VerifyCertificate(cert.cert.get());
        ASSERT_FALSE(peer);
        EXPECT_EQ(peer.error(), c.code) << peer.error().Message();
    }
    // A critical libp2p extension (as other implementations write it) is fine.
    auto cert = MakeCertificate(identity).value();
    // X509_get_ext returns a pointer into the certificate, so the flag changes in place and
    // nothing is freed. The flag is part of the signed bytes, so the certificate must be signed
    // again before it can verify.
    X509_EXTENSION_set_critical(X509_get_ext(cert.cert.get(), 0), 1);
    resign(cert);
    EXPECT_TRUE(VerifyCertificate(cert.cert.get()));
}

}  // namespace
}  // namespace p2p::tls
