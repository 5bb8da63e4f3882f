// SHA-256 through OpenSSL's digest interface.
#include "p2p/crypto/sha256.hpp"

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace p2p::crypto {
namespace {

struct MdCtxFree
{
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Fetched once: SHA256() and EVP_sha256() look the implementation up in OpenSSL's provider tables
// on every call, under a lock, which costs more than hashing a Noise handshake's few bytes. Never
// freed, so it outlives OpenSSL's own clean-up at exit.
const EVP_MD* sha256()
{
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) { return Sha256(data, {}); }

Sha256Digest Sha256(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second)
{
    Sha256Digest out{};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const EVP_MD* md = sha256();
    if (ctx && md != nullptr && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
        EVP_DigestUpdate(ctx.get(), first.data(), first.size()) == 1 &&
        EVP_DigestUpdate(ctx.get(), second.data(), second.size()) == 1 &&
        EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1)
        return out;
    // Only an allocation can fail above; the one-shot call needs none.
    std::vector<std::uint8_t> joined(first.begin(), first.end());
    joined.insert(joined.end(), second.begin(), second.end());
    SHA256(joined.data(), joined.size(), out.data());
    return out;
}

}  // namespace p2p::crypto
