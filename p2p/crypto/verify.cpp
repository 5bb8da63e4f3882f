// RSA, secp256k1 and P-256 verification over OpenSSL's EVP interface.
#include "p2p/crypto/verify.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "p2p/crypto/error.hpp"

namespace p2p::crypto {
namespace {

// Checks signatures against public keys that arrive as bytes. Each public function decodes its key
// into an EVP_PKEY, refuses one of the wrong kind, and passes the rest to verifySha256, so the
// three differ only in which keys they accept. A bad key comes back as an InvalidKey error, a
// signature that does not match as false, and a failed OpenSSL setup step as a Library error. The
// failure paths empty the thread's OpenSSL error queue, so a refused input leaves no stale reason
// for a later call.
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BldFree
{
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree
{
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Discards OpenSSL's queued reasons instead of quoting them. parsePkix and groupIs do not clear
// the queue themselves and rely on their callers ending here.
Error invalidKey(std::string_view what)
{
    ERR_clear_error();
    return Error(make_error_code(CryptoErrc::InvalidKey), std::string(what));
}

// A public key from DER SubjectPublicKeyInfo that must fill the whole input.
Pkey parsePkix(std::span<const std::uint8_t> der)
{
    // d2i_PUBKEY takes the length as a long, so the size has to fit before the cast.
    if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return nullptr;
    const unsigned char* p = der.data();
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    // d2i_PUBKEY moves p past what it read; a p short of the end means trailing bytes.
    if (key && p != der.data() + der.size()) return nullptr;
    return key;
}

// EC keys on different curves share the type name "EC", so only the group name tells them apart. A
// failed query counts as no match.
bool groupIs(EVP_PKEY* key, const char* name)
{
    char group[64] = {};
    std::size_t len = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
           std::strcmp(group, name) == 0;
}

// SHA-256 then the key's own scheme: PKCS#1 v1.5 for RSA (the default), ECDSA with a DER
// signature for EC keys.
Result<bool> verifySha256(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return OpenSslError(CryptoErrc::Library, "signature verification");
    // A mismatch gives 0 and a malformed signature can give a negative value; comparing with 1
    // turns both into false.
    const bool ok =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

Result<bool> RsaVerify(std::span<const std::uint8_t> pkixKey, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature)
{
    Pkey key = parsePkix(pkixKey);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return invalidKey("invalid RSA public key");
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits < static_cast<int>(MinRsaKeyBits) || bits > static_cast<int>(MaxRsaKeyBits))
        return invalidKey("RSA key size out of bounds");
    return verifySha256(key.get(), message, signature);
}

Result<bool> Secp256k1Verify(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature)
{
    // Length and lead byte must agree: 33 bytes start with 02 or 03, 65 bytes with 04. The size is
    // tested first, so an empty span is never indexed.
    const bool compressed = point.size() == 33 && (point[0] == 0x02 || point[0] == 0x03);
    const bool uncompressed = point.size() == 65 && point[0] == 0x04;
    if (!compressed && !uncompressed) return invalidKey("invalid secp256k1 public key");
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return OpenSslError(CryptoErrc::Library, "secp256k1 key parameters");
    // The builder holds only pointers to the name and the point; this call copies them into
    // params.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return OpenSslError(CryptoErrc::Library, "secp256k1 key");
    EVP_PKEY* raw = nullptr;
    // Decoding the point checks that it lies on the curve.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return invalidKey("invalid secp256k1 public key");
    Pkey key(raw);
    return verifySha256(key.get(), message, signature);
}

Result<bool> EcdsaP256Verify(std::span<const std::uint8_t> pkixKey, std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature)
{
    Pkey key = parsePkix(pkixKey);
    // OpenSSL's name for P-256 is prime256v1.
    if (!key || !EVP_PKEY_is_a(key.get(), "EC") || !groupIs(key.get(), "prime256v1"))
        return invalidKey("invalid ECDSA P-256 public key");
    return verifySha256(key.get(), message, signature);
}

}  // namespace p2p::crypto
