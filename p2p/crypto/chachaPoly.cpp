// ChaCha20-Poly1305 through OpenSSL's EVP_CIPHER interface.
#include "p2p/crypto/chachaPoly.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "p2p/crypto/error.hpp"

namespace p2p::crypto {
namespace {

struct CtxFree
{
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP lengths are int; our callers never come near this (Noise frames are at most 64 KiB).
constexpr std::size_t maxEvpLength = INT_MAX - ChaChaPolyTagSize;

// Fetched once: EVP_chacha20_poly1305() makes every init look the implementation up again in
// OpenSSL's provider tables, under a lock. Never freed, so it outlives OpenSSL's clean-up at exit.
const EVP_CIPHER* chachaPoly()
{
    static const EVP_CIPHER* const cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
    }();
    return cipher;
}

}  // namespace

Result<void> ChaChaPolySeal(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                            std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out)
{
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + ChaChaPolyTagSize);
    auto r = ChaChaPolyCipher(key).Seal(nonce, ad, plaintext, out.data() + start);
    if (!r) out.resize(start);
    return r;
}

Result<void> ChaChaPolyOpen(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                            std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out)
{
    if (ciphertext.size() < ChaChaPolyTagSize)
        return MakeError(Errc::InvalidArgument, "chacha20-poly1305: ciphertext shorter than its tag");
    const std::size_t start = out.size();
    out.resize(start + ciphertext.size() - ChaChaPolyTagSize);
    auto r = ChaChaPolyCipher(key).Open(nonce, ad, ciphertext, out.data() + start);
    if (!r) out.resize(start);
    return r;
}

ChaChaPolyCipher::~ChaChaPolyCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

namespace {

// This thread's context for one direction, set up with the cipher once.
EVP_CIPHER_CTX* threadContext(bool seal)
{
    thread_local CipherCtx sealCtx, openCtx;
    CipherCtx& ctx = seal ? sealCtx : openCtx;
    if (!ctx) {
        CipherCtx made(EVP_CIPHER_CTX_new());
        if (!made || EVP_CipherInit_ex(made.get(), chachaPoly(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1)
            return nullptr;
        ctx = std::move(made);
    }
    return ctx.get();
}

}  // namespace

Result<void> ChaChaPolyCipher::Seal(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                                    std::span<const std::uint8_t> plaintext, std::uint8_t* out) const
{
    if (plaintext.size() > maxEvpLength || ad.size() > maxEvpLength)
        return MakeError(Errc::LimitExceeded, "chacha20-poly1305: input too large");
    EVP_CIPHER_CTX* ctx = threadContext(true);
    int len = 0;
    if (!ctx || EVP_CipherInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data(), 1) != 1 ||
        (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
        EVP_CipherUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_CipherFinal_ex(ctx, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(ChaChaPolyTagSize), out + plaintext.size()) !=
            1)
        return OpenSslError(CryptoErrc::Library, "chacha20-poly1305 seal");
    return {};
}

Result<void> ChaChaPolyCipher::Open(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                                    std::span<const std::uint8_t> ciphertext, std::uint8_t* out) const
{
    if (ciphertext.size() < ChaChaPolyTagSize)
        return MakeError(Errc::InvalidArgument, "chacha20-poly1305: ciphertext shorter than its tag");
    if (ciphertext.size() > maxEvpLength || ad.size() > maxEvpLength)
        return MakeError(Errc::LimitExceeded, "chacha20-poly1305: input too large");
    const std::size_t bodySize = ciphertext.size() - ChaChaPolyTagSize;
    // Copied first: decrypting in place overwrites the body, not the tag, but OpenSSL wants a
    // writable buffer for it.
    std::array<std::uint8_t, ChaChaPolyTagSize> tag{};
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(bodySize), ciphertext.end(), tag.begin());
    EVP_CIPHER_CTX* ctx = threadContext(false);
    int len = 0;
    if (!ctx || EVP_CipherInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data(), 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
        EVP_CipherUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(bodySize)) != 1)
        return OpenSslError(CryptoErrc::Library, "chacha20-poly1305 open");
    if (EVP_CipherFinal_ex(ctx, out + len, &len) != 1) {
        ERR_clear_error();
        return MakeError(Errc::InvalidArgument, "chacha20-poly1305: authentication failed");
    }
    return {};
}

}  // namespace p2p::crypto
