// Key encodings over the generated protobuf messages, and signature checks per key type.
#include "p2p/identity/keys.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <string>

#include "p2p/base/format.hpp"
#include "p2p/crypto/verify.hpp"
#include "p2p/identity/error.hpp"
#include "p2p/identity/keys.pb.h"

namespace p2p {
namespace {

// One byte for the sign of y, then the 32-byte x coordinate.
constexpr std::size_t secp256k1CompressedSize = 33;
constexpr std::size_t ed25519PrivateSize = 64;        // seed || public
constexpr std::size_t ed25519LegacyPrivateSize = 96;  // seed || public || public

bool knownType(int type) { return identity::pb::KeyType_IsValid(type); }

// Wipes the string protobuf kept a secret in.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

// Checks sizes only, not whether the bytes form a usable key; Verify finds that out when it
// decodes them.
Result<PublicKey> PublicKey::Make(KeyType type, std::vector<std::uint8_t> data)
{
    switch (type) {
    case KeyType::Ed25519:
        if (data.size() != crypto::Ed25519PublicKeySize)
            return MakeError(IdentityErrc::InvalidKey,
                             Sprintf("expected ed25519 public key of 32 bytes, got %d", data.size()));
        break;
    case KeyType::Secp256k1:
        // Only the compressed form: peer IDs hash the encoding, and peers always compress.
        if (data.size() != secp256k1CompressedSize)
            return MakeError(IdentityErrc::InvalidKey,
                             Sprintf("expected compressed secp256k1 public key of 33 bytes, got %d", data.size()));
        break;
    // These encodings vary in length, so only emptiness can be refused here.
    case KeyType::Rsa:
    case KeyType::Ecdsa:
        if (data.empty()) return MakeError(IdentityErrc::InvalidKey, "empty public key");
        break;
    default: return MakeError(IdentityErrc::UnsupportedKey, Sprintf("bad key type %d", static_cast<int>(type)));
    }
    return PublicKey(type, std::move(data));
}

// Needs no check and cannot fail, because the argument's type already fixes the size.
PublicKey PublicKey::FromEd25519(const crypto::Ed25519PublicKey& key)
{
    return PublicKey(KeyType::Ed25519, {key.begin(), key.end()});
}

Result<PublicKey> PublicKey::Decode(std::span<const std::uint8_t> bytes)
{
    // The partial parse and our own check of the required fields keep libprotobuf from logging
    // every malformed key a peer sends. An unknown enum value leaves Type unset.
    identity::pb::PublicKey msg;
    // Protobuf takes the length as an int, so the size is compared before the cast; a larger one
    // could turn negative.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !msg.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !msg.has_type() || !msg.has_data())
        return MakeError(IdentityErrc::InvalidKey, "malformed public key message");
    if (!knownType(msg.type())) return MakeError(IdentityErrc::UnsupportedKey, "bad key type");
    const std::string& data = msg.data();
    // Make applies the size rules, so a decoded key meets the same conditions as one built
    // directly.
    return Make(static_cast<KeyType>(msg.type()), {data.begin(), data.end()});
}

std::vector<std::uint8_t> PublicKey::Encode() const
{
    identity::pb::PublicKey msg;
    // The cast relies on KeyType having the same numbers as the protobuf enum.
    msg.set_type(static_cast<identity::pb::KeyType>(type_));
    msg.set_data(data_.data(), data_.size());
    const std::string out = msg.SerializeAsString();
    return {out.begin(), out.end()};
}

// A signature that does not match is a false result and not an error, so callers must look at
// both.
Result<bool> PublicKey::Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const
{
    switch (type_) {
    case KeyType::Ed25519: return crypto::Ed25519Verify(data_, message, signature);
    case KeyType::Secp256k1: return crypto::Secp256k1Verify(data_, message, signature);
    case KeyType::Ecdsa: return crypto::EcdsaP256Verify(data_, message, signature);
    case KeyType::Rsa: return crypto::RsaVerify(data_, message, signature);
    }
    return MakeError(IdentityErrc::UnsupportedKey, "bad key type");
}

Result<PrivateKey> PrivateKey::Generate()
{
    auto key = crypto::Ed25519PrivateKey::Generate();
    if (!key) return key.error();
    return PrivateKey(std::move(*key));
}

// The secret is moved through one local string, and each way out after that must wipe it.
Result<PrivateKey> PrivateKey::Decode(std::span<const std::uint8_t> bytes)
{
    identity::pb::PrivateKey msg;
    const bool parsed = bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                        msg.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) && msg.has_type() &&
                        msg.has_data();
    std::string data = parsed ? msg.data() : std::string();
    // Also wipes what a failed parse may have left in the message. From here on `data` is the copy
    // to look after.
    wipe(*msg.mutable_data());
    // The text is built before the call, so it may use data.size() but must never contain the data
    // itself.
    auto fail = [&data](IdentityErrc code, std::string text) {
        wipe(data);
        return MakeError(code, std::move(text));
    };
    if (!parsed) return fail(IdentityErrc::InvalidKey, "malformed private key message");
    if (msg.type() != identity::pb::Ed25519)
        return fail(IdentityErrc::UnsupportedKey, "only Ed25519 private keys are supported");
    // Guarantees at least 64 bytes, which the seed read and the comparisons below depend on.
    if (data.size() != ed25519PrivateSize && data.size() != ed25519LegacyPrivateSize)
        return fail(IdentityErrc::InvalidKey, Sprintf("expected ed25519 private key of 64 bytes, got %d", data.size()));
    const auto* raw = reinterpret_cast<const std::uint8_t*>(data.data());
    // The seed is the first 32 bytes, and the public key is derived from it, not taken from the
    // input.
    auto key = crypto::Ed25519PrivateKey::FromSeed({raw, crypto::Ed25519SeedSize});
    // Wiped by hand because the crypto layer's own error is passed on, while `fail` builds one
    // from an IdentityErrc.
    if (!key) {
        wipe(data);
        return key.error();
    }
    // Every public copy carried along must be the key's own.
    for (std::size_t at = crypto::Ed25519SeedSize; at < data.size(); at += crypto::Ed25519PublicKeySize)
        if (!std::equal(key->PublicKey().begin(), key->PublicKey().end(), raw + at))
            return fail(IdentityErrc::InvalidKey, "ed25519 private key does not match its public key");
    wipe(data);
    return PrivateKey(std::move(*key));
}

// The secret passes through `data`, the message and `out`, and each is wiped once the next copy
// exists. The returned vector is not, so wiping it is up to the caller.
std::vector<std::uint8_t> PrivateKey::Encode() const
{
    identity::pb::PrivateKey msg;
    msg.set_type(identity::pb::Ed25519);
    std::string data(key_.Seed().begin(), key_.Seed().end());
    data.append(key_.PublicKey().begin(), key_.PublicKey().end());
    msg.set_data(data);
    wipe(data);
    std::string out = msg.SerializeAsString();
    wipe(*msg.mutable_data());
    std::vector<std::uint8_t> bytes(out.begin(), out.end());
    wipe(out);
    return bytes;
}

// Built from the key pair on each call; the result holds no secret bytes.
PublicKey PrivateKey::GetPublic() const { return PublicKey::FromEd25519(key_.PublicKey()); }

Result<std::vector<std::uint8_t>> PrivateKey::Sign(std::span<const std::uint8_t> message) const
{
    auto sig = key_.Sign(message);
    if (!sig) return sig.error();
    // Copies the signature into a vector, so callers do not depend on the size of Ed25519
    // signatures.
    return std::vector<std::uint8_t>(sig->begin(), sig->end());
}

}  // namespace p2p
