// HKDF-SHA256 as HMAC-SHA256 steps over OpenSSL's digest interface.
#include "p2p/crypto/hkdf.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "p2p/crypto/error.hpp"
#include "p2p/crypto/sha256.hpp"

namespace p2p::crypto {
namespace {

constexpr std::size_t blockSize = 64;  // SHA-256's

struct MdCtxFree
{
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetched once. OpenSSL's own HKDF (EVP_KDF) looks HMAC and SHA-256 up by name on every
// derivation, under a lock: for Noise's 32-byte inputs that cost more than the hashing.
// Never freed, so it outlives OpenSSL's own clean-up at exit.
const EVP_MD* sha256()
{
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// HMAC-SHA256 (RFC 2104) of the concatenated parts.
class Hmac
{
public:
    explicit Hmac(std::span<const std::uint8_t> key)
    {
        if (key.size() > blockSize) {
            const auto digest = Sha256(key);
            std::copy(digest.begin(), digest.end(), key_.begin());
        } else {
            std::copy(key.begin(), key.end(), key_.begin());
        }
    }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    ~Hmac() { OPENSSL_cleanse(key_.data(), key_.size()); }

    [[nodiscard]] bool Compute(std::span<const std::span<const std::uint8_t>> parts, Sha256Digest& out) const
    {
        std::array<std::uint8_t, blockSize> pad{};
        Sha256Digest inner{};
        const bool ok = hash(0x36, parts, pad, inner) && hash(0x5c, {{std::span<const std::uint8_t>(inner)}}, pad, out);
        OPENSSL_cleanse(pad.data(), pad.size());
        OPENSSL_cleanse(inner.data(), inner.size());
        return ok;
    }

private:
    // H((key ^ padByte) || parts...)
    bool hash(std::uint8_t padByte, std::span<const std::span<const std::uint8_t>> parts,
              std::array<std::uint8_t, blockSize>& pad, Sha256Digest& out) const
    {
        for (std::size_t i = 0; i < blockSize; ++i) pad[i] = key_[i] ^ padByte;
        MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx || sha256() == nullptr || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) != 1)
            return false;
        for (const auto& part : parts)
            if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
        return EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1;
    }

    std::array<std::uint8_t, blockSize> key_{};
};

}  // namespace

Result<std::vector<std::uint8_t>> HkdfSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                             std::span<const std::uint8_t> info, std::size_t length)
{
    if (length == 0 || length > HkdfSha256MaxLength)
        return MakeError(Errc::InvalidArgument, "hkdf: output length out of range");
    // Extract: an empty salt stands for a block of zeros, which HMAC's padding gives anyway.
    Sha256Digest prk{};
    if (!Hmac(salt).Compute({{ikm}}, prk)) return OpenSslError(CryptoErrc::Library, "hkdf");
    // Expand: T(i) = HMAC(prk, T(i-1) || info || i).
    const Hmac expand(prk);
    OPENSSL_cleanse(prk.data(), prk.size());
    std::vector<std::uint8_t> out;
    out.reserve(length);
    Sha256Digest block{};
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        const std::uint8_t counter[1] = {i};
        const std::span<const std::uint8_t> previous(block.data(), i == 1 ? 0 : block.size());
        if (!expand.Compute({{previous, info, counter}}, block)) {
            OPENSSL_cleanse(out.data(), out.size());
            return OpenSslError(CryptoErrc::Library, "hkdf");
        }
        out.insert(out.end(), block.begin(), block.begin() + std::min(block.size(), length - out.size()));
    }
    OPENSSL_cleanse(block.data(), block.size());
    return out;
}

}  // namespace p2p::crypto
