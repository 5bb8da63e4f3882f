// CipherState and SymmetricState.
#include "p2p/security/noise/cipherState.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "p2p/crypto/hkdf.hpp"
#include "p2p/security/noise/error.hpp"

namespace p2p::noise {
namespace {

// Noise's HKDF with two outputs is RFC 5869 HKDF: salt = ck, info empty, 64 bytes.
Result<std::pair<crypto::Sha256Digest, crypto::Sha256Digest>> hkdf2(const crypto::Sha256Digest& ck,
                                                                    std::span<const std::uint8_t> ikm)
{
    auto out = crypto::HkdfSha256(ck, ikm, {}, 2 * crypto::Sha256Size);
    if (!out) return out.error();
    std::pair<crypto::Sha256Digest, crypto::Sha256Digest> keys;
    std::copy_n(out->begin(), crypto::Sha256Size, keys.first.begin());
    std::copy_n(out->begin() + crypto::Sha256Size, crypto::Sha256Size, keys.second.begin());
    OPENSSL_cleanse(out->data(), out->size());
    return keys;
}

}  // namespace

CipherState::~CipherState() { OPENSSL_cleanse(key_.data(), key_.size()); }

CipherState& CipherState::operator=(const CipherState& other)
{
    if (this == &other) return *this;
    key_ = other.key_;
    nonce_ = other.nonce_;
    hasKey_ = other.hasKey_;
    cipher_.reset();
    return *this;
}

crypto::ChaChaPolyCipher& CipherState::cipher()
{
    if (!cipher_) cipher_ = std::make_unique<crypto::ChaChaPolyCipher>(key_);
    return *cipher_;
}

void CipherState::SetKey(const crypto::ChaChaPolyKey& key)
{
    key_ = key;
    cipher_.reset();
    nonce_ = 0;
    hasKey_ = true;
}

crypto::ChaChaPolyNonce CipherState::nonceBytes() const
{
    // 4 zero bytes, then the counter little-endian.
    crypto::ChaChaPolyNonce n{};
    for (int i = 0; i < 8; ++i) n[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    return n;
}

Result<void> CipherState::Encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                  std::vector<std::uint8_t>& out)
{
    if (!hasKey_) {
        out.insert(out.end(), plaintext.begin(), plaintext.end());
        return {};
    }
    if (nonce_ >= MaxNonce) return Error(make_error_code(NoiseErrc::NonceExhausted));
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + crypto::ChaChaPolyTagSize);
    if (auto r = cipher().Seal(nonceBytes(), ad, plaintext, out.data() + start); !r) {
        out.resize(start);
        return r;
    }
    ++nonce_;
    return {};
}

Result<void> CipherState::EncryptTo(std::span<const std::uint8_t> plaintext, std::uint8_t* out)
{
    if (!hasKey_) return MakeError(Errc::InvalidArgument, "noise: no key");
    if (nonce_ >= MaxNonce) return Error(make_error_code(NoiseErrc::NonceExhausted));
    if (auto r = cipher().Seal(nonceBytes(), {}, plaintext, out); !r) return r;
    ++nonce_;
    return {};
}

Result<std::size_t> CipherState::DecryptInPlace(std::span<std::uint8_t> message)
{
    return DecryptTo(message, message.data());
}

Result<std::size_t> CipherState::DecryptTo(std::span<const std::uint8_t> message, std::uint8_t* out)
{
    if (!hasKey_) return MakeError(Errc::InvalidArgument, "noise: no key");
    if (nonce_ >= MaxNonce) return Error(make_error_code(NoiseErrc::NonceExhausted));
    if (!cipher().Open(nonceBytes(), {}, message, out)) return Error(make_error_code(NoiseErrc::Decrypt));
    ++nonce_;
    return message.size() - crypto::ChaChaPolyTagSize;
}

Result<void> CipherState::Decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                  std::vector<std::uint8_t>& out)
{
    if (!hasKey_) {
        out.insert(out.end(), ciphertext.begin(), ciphertext.end());
        return {};
    }
    if (nonce_ >= MaxNonce) return Error(make_error_code(NoiseErrc::NonceExhausted));
    if (ciphertext.size() < crypto::ChaChaPolyTagSize) return Error(make_error_code(NoiseErrc::Decrypt));
    const std::size_t start = out.size();
    out.resize(start + ciphertext.size() - crypto::ChaChaPolyTagSize);
    if (!cipher().Open(nonceBytes(), ad, ciphertext, out.data() + start)) {
        out.resize(start);
        return Error(make_error_code(NoiseErrc::Decrypt));
    }
    ++nonce_;
    return {};
}

SymmetricState::SymmetricState(std::string_view protocolName)
{
    std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(protocolName.data()), protocolName.size());
    if (name.size() <= h_.size())
        std::copy(name.begin(), name.end(), h_.begin());
    else
        h_ = crypto::Sha256(name);
    ck_ = h_;
}

SymmetricState::~SymmetricState() { OPENSSL_cleanse(ck_.data(), ck_.size()); }

void SymmetricState::MixHash(std::span<const std::uint8_t> data) { h_ = crypto::Sha256(h_, data); }

Result<void> SymmetricState::MixKey(std::span<const std::uint8_t> ikm)
{
    auto keys = hkdf2(ck_, ikm);
    if (!keys) return keys.error();
    ck_ = keys->first;
    cipher_.SetKey(keys->second);
    OPENSSL_cleanse(keys->second.data(), keys->second.size());
    return {};
}

Result<void> SymmetricState::EncryptAndHash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out)
{
    const std::size_t start = out.size();
    auto r = cipher_.Encrypt(h_, plaintext, out);
    if (!r) return r;
    MixHash(std::span<const std::uint8_t>(out).subspan(start));
    return {};
}

Result<void> SymmetricState::DecryptAndHash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out)
{
    auto r = cipher_.Decrypt(h_, ciphertext, out);
    if (!r) return r;
    MixHash(ciphertext);
    return {};
}

Result<std::pair<CipherState, CipherState>> SymmetricState::Split() const
{
    auto keys = hkdf2(ck_, {});
    if (!keys) return keys.error();
    std::pair<CipherState, CipherState> states{CipherState(keys->first), CipherState(keys->second)};
    OPENSSL_cleanse(keys->first.data(), keys->first.size());
    OPENSSL_cleanse(keys->second.data(), keys->second.size());
    return states;
}

}  // namespace p2p::noise
