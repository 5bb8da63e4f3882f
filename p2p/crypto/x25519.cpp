// X25519 through OpenSSL's EVP_PKEY interface.
#include "p2p/crypto/x25519.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "p2p/crypto/error.hpp"

namespace p2p::crypto {
namespace {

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
    len = pair.publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key, pair.publicKey.data(), &len) != 1 || len != X25519KeySize)
        return OpenSslError(CryptoErrc::Library, "x25519 public key");
    return pair;
}

}  // namespace

X25519KeyPair::~X25519KeyPair() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }

Result<X25519KeyPair> X25519Generate()
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return OpenSslError(CryptoErrc::Library, "x25519 key generation");
    Pkey key(raw);
    return pairOf(key.get());
}

Result<X25519KeyPair> X25519FromPrivate(std::span<const std::uint8_t> privateKey)
{
    if (privateKey.size() != X25519KeySize)
        return MakeError(Errc::InvalidArgument, "x25519 private key must be 32 bytes");
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    if (!key) return OpenSslError(CryptoErrc::InvalidKey, "x25519 private key");
    return pairOf(key.get());
}

Result<X25519Key> X25519(const X25519Key& privateKey, const X25519Key& peerPublicKey)
{
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!own || !peer) return OpenSslError(CryptoErrc::InvalidKey, "x25519 key");
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    X25519Key secret{};
    std::size_t len = secret.size();
    // OpenSSL itself refuses an all-zero result (a low-order peer key) in derive.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != X25519KeySize)
        return OpenSslError(CryptoErrc::InvalidKey, "x25519");
    return secret;
}

}  // namespace p2p::crypto
