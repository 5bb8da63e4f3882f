// X25519 through OpenSSL's EVP_PKEY interface.
#include "p2p/crypto/x25519.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "p2p/crypto/error.hpp"

namespace p2p::crypto {
namespace {

// Makes X25519 key pairs and computes shared secrets. Callers hold keys as plain 32-byte arrays,
// which become EVP_PKEY objects only for the length of a call. X25519Generate and
// X25519FromPrivate create such an object and let pairOf read both halves back. The two X25519
// overloads import our own key in different ways and then meet in derive.
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Result<X25519KeyPair> pairOf(EVP_PKEY* key)
{
    X25519KeyPair pair;
    std::size_t len = pair.privateKey.size();
    if (EVP_PKEY_get_raw_private_key(key, pair.privateKey.data(), &len) != 1 || len != X25519KeySize)
        return OpenSslError(CryptoErrc::Library, "x25519 private key");
    // len went in as the buffer size and came back as the count written, so it is set again for
    // the second buffer.
    len = pair.publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key, pair.publicKey.data(), &len) != 1 || len != X25519KeySize)
        return OpenSslError(CryptoErrc::Library, "x25519 public key");
    return pair;
}

Result<X25519Key> derive(EVP_PKEY* own, const X25519Key& peerPublicKey)
{
    // This import checks the length but not the value, so a low-order key gets as far as the
    // derive call.
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) return OpenSslError(CryptoErrc::InvalidKey, "x25519 key");
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    X25519Key secret{};
    std::size_t len = secret.size();
    // OpenSSL itself refuses an all-zero result (a low-order peer key) in derive.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != X25519KeySize)
        return OpenSslError(CryptoErrc::InvalidKey, "x25519");
    return secret;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to die. The
// declared copy operations suppress implicit moves, so a returned pair may be copied, and each
// copy wipes itself here.
X25519KeyPair::~X25519KeyPair() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }

Result<X25519KeyPair> X25519Generate()
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    // A null pointer makes keygen allocate the key; the Pkey below then owns it.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return OpenSslError(CryptoErrc::Library, "x25519 key generation");
    Pkey key(raw);
    return pairOf(key.get());
}

Result<X25519KeyPair> X25519FromPrivate(std::span<const std::uint8_t> privateKey)
{
    // Checked before the import so that a wrong length is reported as InvalidArgument, not
    // InvalidKey.
    if (privateKey.size() != X25519KeySize)
        return MakeError(Errc::InvalidArgument, "x25519 private key must be 32 bytes");
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    if (!key) return OpenSslError(CryptoErrc::InvalidKey, "x25519 private key");
    return pairOf(key.get());
}

Result<X25519Key> X25519(const X25519Key& privateKey, const X25519Key& peerPublicKey)
{
    // derive only borrows this key, so own has to live until it returns.
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    if (!own) return OpenSslError(CryptoErrc::InvalidKey, "x25519 key");
    return derive(own.get(), peerPublicKey);
}

Result<X25519Key> X25519(const X25519KeyPair& own, const X25519Key& peerPublicKey)
{
    // Importing the private half alone makes OpenSSL compute the public half again, a scalar
    // multiplication as dear as the exchange itself; handing it both halves skips that.
    PkeyCtx importer(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    // The entries point into own rather than copying it. The const_cast is there because the
    // constructor takes a mutable pointer for both reading and writing; fromdata only reads.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(own.privateKey.data()),
                                          own.privateKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(own.publicKey.data()),
                                          own.publicKey.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (!importer || EVP_PKEY_fromdata_init(importer.get()) != 1 ||
        EVP_PKEY_fromdata(importer.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
        return OpenSslError(CryptoErrc::InvalidKey, "x25519 key");
    Pkey key(raw);
    return derive(key.get(), peerPublicKey);
}

}  // namespace p2p::crypto
