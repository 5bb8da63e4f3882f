// Peer IDs: the multihash of a peer's public key, compared by its bytes.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/multibase.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"

namespace p2p {

// Encoded public keys up to this size are embedded in the peer ID as an identity multihash, so
// the key can be recovered from the ID; larger ones (RSA, ECDSA) are hashed with SHA-256.
constexpr std::size_t MaxInlineKeyLength = 42;

class PeerId
{
public:
    // The empty ID, which names no peer.
    PeerId() = default;

    // The ID of a public key: identity multihash of its encoding when that is at most
    // MaxInlineKeyLength bytes (Ed25519: "12D3KooW..."), else its sha2-256 multihash ("Qm...").
    [[nodiscard]] static Result<PeerId> FromPublicKey(const PublicKey& key);
    // An ID from multihash bytes: sha2-256 with a 32-byte digest, or identity with at most
    // MaxInlineKeyLength bytes; anything else is refused.
    [[nodiscard]] static Result<PeerId> FromBytes(std::span<const std::uint8_t> multihash);
    // Reads a text: "Qm..." or "1..." as the bare base58btc multihash; anything else as a CID in
    // multibase form whose content type must be libp2p-key. The multihash must be well formed, but
    // unlike FromBytes any hash function is taken, as peers do when reading IDs from text; such an
    // ID fits no /p2p/ address. Errors read "failed to parse peer ID: <reason>", or
    // "can't convert CID of type \"<type>\" to a peer ID" for a CID of another type.
    [[nodiscard]] static Result<PeerId> Parse(std::string_view text);
    // Whether FromBytes accepts this ID's bytes (identity or sha2-256 multihash of valid size).
    [[nodiscard]] bool Valid() const;

    // The multihash bytes.
    [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    // The base58btc text of the multihash, as peers display IDs.
    [[nodiscard]] std::string String() const;
    // The CID text (version 1, libp2p-key) in the given multibase; base32 is the usual choice.
    [[nodiscard]] std::string CidString(Multibase base = Multibase::Base32) const;
    // The public key embedded in an identity multihash; IdentityErrc::NoEmbeddedKey for hashed IDs.
    [[nodiscard]] Result<PublicKey> ExtractPublicKey() const;
    // Whether this ID belongs to key.
    [[nodiscard]] bool MatchesPublicKey(const PublicKey& key) const;

    // Bytewise, as the defaulted comparison would; written out because g++ 12 at -O3 warns
    // falsely (-Wstringop-overread) about the defaulted one inlined into sorts.
    friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b)
    {
        const std::size_t n = std::min(a.bytes_.size(), b.bytes_.size());
        if (n != 0)
            if (const int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), n); c != 0) return c <=> 0;
        return a.bytes_.size() <=> b.bytes_.size();
    }
    friend bool operator==(const PeerId&, const PeerId&) = default;
    [[nodiscard]] bool Empty() const { return bytes_.empty(); }

private:
    explicit PeerId(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::vector<std::uint8_t> bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId>
{
    std::size_t operator()(const p2p::PeerId& id) const noexcept
    {
        const auto& b = id.Bytes();
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
};
