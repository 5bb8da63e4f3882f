// HKDF-SHA256 through OpenSSL's EVP_KDF interface.
#include "p2p/crypto/hkdf.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "p2p/crypto/error.hpp"

namespace p2p::crypto {
namespace {
struct KdfFree
{
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree
{
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
}  // namespace

Result<std::vector<std::uint8_t>> HkdfSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                             std::span<const std::uint8_t> info, std::size_t length)
{
    if (length == 0 || length > HkdfSha256MaxLength)
        return MakeError(Errc::InvalidArgument, "hkdf: output length out of range");
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) return OpenSslError(CryptoErrc::Library, "hkdf");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return OpenSslError(CryptoErrc::Library, "hkdf");

    // OpenSSL takes non-const pointers in OSSL_PARAM but does not write through them. An empty
    // span may have a null data pointer, which OpenSSL would treat as "not set": point at a byte.
    static std::uint8_t none = 0;
    auto ptr = [](std::span<const std::uint8_t> s) { return s.empty() ? &none : const_cast<std::uint8_t*>(s.data()); };
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<std::uint8_t> out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        return OpenSslError(CryptoErrc::Library, "hkdf");
    return out;
}

}  // namespace p2p::crypto
