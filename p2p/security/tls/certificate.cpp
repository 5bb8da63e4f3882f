// Certificate generation and verification with OpenSSL's X509 API.
#include "p2p/security/tls/certificate.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "p2p/crypto/error.hpp"
#include "p2p/crypto/random.hpp"
#include "p2p/security/tls/error.hpp"
#include "p2p/security/tls/extension.hpp"

namespace p2p::tls {
namespace {

// Certificates start an hour in the past so that a peer whose clock is a little behind ours
// still accepts them, and last about a century: they are only ever used for one host's lifetime.
constexpr long validFromSeconds = -3600;
constexpr int validDays = 36500;
constexpr std::size_t serialBytes = 16;

struct ObjFree
{
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
struct OctetsFree
{
    void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
};
struct ExtFree
{
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BnFree
{
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

Error failure(TlsErrc code, const std::string& what)
{
    return Error(make_error_code(code), crypto::DrainOpenSslErrors("tls: " + what));
}

std::unique_ptr<ASN1_OBJECT, ObjFree> extensionObject()
{
    return std::unique_ptr<ASN1_OBJECT, ObjFree>(OBJ_txt2obj(std::string(ExtensionOid).c_str(), 1));
}

// The DER SubjectPublicKeyInfo exactly as it appears in the certificate.
Result<std::vector<std::uint8_t>> spkiDer(X509* cert)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0) return failure(TlsErrc::BadCertificate, "certificate key");
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::vector<std::uint8_t> signedMessage(const std::vector<std::uint8_t>& spki)
{
    std::vector<std::uint8_t> msg(CertificateSignaturePrefix.size() + spki.size());
    std::memcpy(msg.data(), CertificateSignaturePrefix.data(), CertificateSignaturePrefix.size());
    std::memcpy(msg.data() + CertificateSignaturePrefix.size(), spki.data(), spki.size());
    return msg;
}

}  // namespace

Result<Certificate> MakeCertificate(const PrivateKey& identity)
{
    Certificate out;
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx.get(), NID_X9_62_prime256v1) != 1 ||
        EVP_PKEY_keygen(kctx.get(), &raw) != 1)
        return failure(TlsErrc::Library, "certificate key generation");
    out.key.reset(raw);

    out.cert.reset(X509_new());
    X509* cert = out.cert.get();
    if (!cert) return failure(TlsErrc::Library, "certificate");

    std::array<std::uint8_t, serialBytes> serial{};
    if (auto r = crypto::SecureRandom(serial); !r) return r.error();
    serial[0] &= 0x7f;  // a positive INTEGER
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    // Issuer and subject only need to be equal: a random serialNumber attribute names nobody.
    std::string serialText;
    for (std::uint8_t b : serial) serialText += "0123456789abcdef"[b >> 4], serialText += "0123456789abcdef"[b & 15];
    X509_NAME* name = X509_get_subject_name(cert);
    if (!bn || X509_set_version(cert, 2) != 1 || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) ||
        X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(serialText.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert, name) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert), validFromSeconds) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert), validDays, 0, nullptr) || X509_set_pubkey(cert, out.key.get()) != 1)
        return failure(TlsErrc::Library, "certificate fields");

    auto spki = spkiDer(cert);
    if (!spki) return spki.error();
    auto sig = identity.Sign(signedMessage(*spki));
    if (!sig) return sig.error().With("tls: signing certificate key");
    auto value = EncodeSignedKey({identity.GetPublic().Encode(), *sig});
    if (!value) return value.error();

    std::unique_ptr<ASN1_OCTET_STRING, OctetsFree> octets(ASN1_OCTET_STRING_new());
    auto obj = extensionObject();
    if (!octets || !obj || ASN1_OCTET_STRING_set(octets.get(), value->data(), static_cast<int>(value->size())) != 1)
        return failure(TlsErrc::Library, "certificate extension");
    // Written non-critical: every libp2p implementation finds it either way, and other
    // verifiers then need not know it.
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, octets.get()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return failure(TlsErrc::Library, "certificate extension");
    if (X509_sign(cert, out.key.get(), EVP_sha256()) <= 0) return failure(TlsErrc::Library, "certificate signature");
    return out;
}

Result<VerifiedPeer> VerifyCertificate(X509* cert)
{
    if (cert == nullptr) return Error(make_error_code(TlsErrc::BadCertificate), "tls: no peer certificate");
    const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
    if (!notBefore || !notAfter || X509_cmp_current_time(notBefore) >= 0 || X509_cmp_current_time(notAfter) <= 0)
        return failure(TlsErrc::BadCertificate, "certificate not valid now");
    EVP_PKEY* certKey = X509_get0_pubkey(cert);
    if (!certKey || X509_verify(cert, certKey) != 1) return failure(TlsErrc::BadCertificate, "bad self-signature");

    auto obj = extensionObject();
    if (!obj) return failure(TlsErrc::Library, "extension object");
    X509_EXTENSION* ours = nullptr;
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        if (OBJ_cmp(X509_EXTENSION_get_object(ext), obj.get()) == 0) {
            if (ours) return Error(make_error_code(TlsErrc::BadExtension), "tls: libp2p extension repeated");
            ours = ext;
        } else if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
            return Error(make_error_code(TlsErrc::BadCertificate), "tls: unknown critical extension");
        }
    }
    if (!ours) return Error(make_error_code(TlsErrc::BadExtension), "tls: libp2p extension missing");
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ours);
    auto signedKey = DecodeSignedKey({ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data))});
    if (!signedKey) return signedKey.error();
    auto key = PublicKey::Decode(signedKey->publicKey);
    if (!key) return Error(make_error_code(TlsErrc::BadExtension), "tls: " + key.error().Message());
    auto spki = spkiDer(cert);
    if (!spki) return spki.error();
    auto valid = key->Verify(signedMessage(*spki), signedKey->signature);
    if (!valid || !*valid) return Error(make_error_code(TlsErrc::BadSignature));
    auto peer = PeerId::FromPublicKey(*key);
    if (!peer) return Error(make_error_code(TlsErrc::BadExtension), "tls: " + peer.error().Message());
    return VerifiedPeer{std::move(*peer), std::move(*key)};
}

Result<std::vector<std::uint8_t>> CertificateDer(X509* cert)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return failure(TlsErrc::Library, "certificate encoding");
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

Result<X509Ptr> ParseCertificateDer(std::span<const std::uint8_t> der)
{
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        return failure(TlsErrc::BadCertificate, "certificate too large");
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) return failure(TlsErrc::BadCertificate, "certificate does not parse");
    return cert;
}

}  // namespace p2p::tls
