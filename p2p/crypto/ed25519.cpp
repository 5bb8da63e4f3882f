// Ed25519 over OpenSSL's EVP interface.
#include "p2p/crypto/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "p2p/crypto/error.hpp"
#include "p2p/crypto/random.hpp"

namespace p2p::crypto {
namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate()
{
    std::array<std::uint8_t, Ed25519SeedSize> seed{};
    if (auto r = SecureRandom(seed); !r) return r.error();
    auto key = FromSeed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::span<const std::uint8_t> seed)
{
    if (seed.size() != Ed25519SeedSize)
        return Error(make_error_code(CryptoErrc::InvalidKey), "ed25519 seed must be 32 bytes");
    Ed25519PrivateKey key;
    key.pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    if (!key.pkey_) return OpenSslError(CryptoErrc::Library, "ed25519 private key");
    std::copy(seed.begin(), seed.end(), key.seed_.begin());
    std::size_t len = key.public_.size();
    if (EVP_PKEY_get_raw_public_key(key.pkey_.get(), key.public_.data(), &len) != 1 || len != key.public_.size())
        return OpenSslError(CryptoErrc::Library, "ed25519 public key");
    return key;
}

Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept
    : seed_(other.seed_), public_(other.public_), pkey_(std::move(other.pkey_))
{
    other.wipe();
}

Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&& other) noexcept
{
    if (this != &other) {
        seed_ = other.seed_;
        public_ = other.public_;
        pkey_ = std::move(other.pkey_);
        other.wipe();
    }
    return *this;
}

Ed25519PrivateKey::~Ed25519PrivateKey() { wipe(); }

void Ed25519PrivateKey::wipe() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Result<Ed25519Signature> Ed25519PrivateKey::Sign(std::span<const std::uint8_t> message) const
{
    if (!pkey_) return Error(make_error_code(CryptoErrc::InvalidKey), "ed25519 key moved away");
    MdCtx ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    // Ed25519 hashes internally: no digest is named, and signing is one-shot.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
        return OpenSslError(CryptoErrc::Library, "ed25519 sign");
    return sig;
}

bool Ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature)
{
    if (publicKey.size() != Ed25519PublicKeySize || signature.size() != Ed25519SignatureSize) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    const bool ok =
        key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    ERR_clear_error();  // a bad signature or key leaves reasons that nobody will read
    return ok;
}

}  // namespace p2p::crypto
