// SHA-256 through OpenSSL's one-shot digest.
#include "p2p/crypto/sha256.hpp"

#include <openssl/sha.h>

namespace p2p::crypto {

Sha256Digest Sha256(std::span<const std::uint8_t> data)
{
    Sha256Digest out{};
    // The one-shot call cannot fail for SHA-256: it needs no allocation.
    SHA256(data.data(), data.size(), out.data());
    return out;
}

}  // namespace p2p::crypto
