// Peer ID derivation, validation and text forms.
#include "p2p/identity/peerId.hpp"

#include "p2p/base/base58.hpp"
#include "p2p/base/format.hpp"
#include "p2p/crypto/sha256.hpp"
#include "p2p/identity/cid.hpp"
#include "p2p/identity/error.hpp"
#include "p2p/identity/multihash.hpp"

namespace p2p {
namespace {

Error parseError(const Error& reason)
{
    return MakeError(IdentityErrc::InvalidPeerId, Sprintf("failed to parse peer ID: %s", reason));
}

}  // namespace

Result<PeerId> PeerId::FromPublicKey(const PublicKey& key)
{
    const std::vector<std::uint8_t> encoded = key.Encode();
    if (encoded.size() <= MaxInlineKeyLength) return PeerId(EncodeMultihash(multihash::Identity, encoded));
    const crypto::Sha256Digest digest = crypto::Sha256(encoded);
    return PeerId(EncodeMultihash(multihash::Sha2_256, digest));
}

Result<PeerId> PeerId::FromBytes(std::span<const std::uint8_t> bytes)
{
    auto mh = DecodeMultihash(bytes);
    if (!mh) return MakeError(IdentityErrc::InvalidPeerId, mh.error().Message());
    if (mh->code == multihash::Sha2_256) {
        if (mh->digest.size() != crypto::Sha256Size)
            return MakeError(IdentityErrc::InvalidPeerId, Sprintf("sha2-256 digest of %d bytes", mh->digest.size()));
    } else if (mh->code == multihash::Identity) {
        if (mh->digest.size() > MaxInlineKeyLength)
            return MakeError(IdentityErrc::InvalidPeerId, Sprintf("identity multihash of %d bytes exceeds %d",
                                                                  mh->digest.size(), MaxInlineKeyLength));
    } else {
        return MakeError(IdentityErrc::InvalidPeerId, Sprintf("multihash code 0x%s is not a peer ID hash", [&] {
                             static constexpr char hex[] = "0123456789abcdef";
                             std::string s;
                             for (std::uint64_t v = mh->code; v > 0 || s.empty(); v >>= 4)
                                 s.insert(s.begin(), hex[v & 0xF]);
                             return s;
                         }()));
    }
    return PeerId(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<PeerId> PeerId::Parse(std::string_view text)
{
    if (text.empty()) return parseError(MakeError(IdentityErrc::InvalidPeerId, "empty peer ID"));
    if (text.starts_with("Qm") || text.starts_with("1")) {
        auto bytes = Base58Decode(text);
        if (!bytes) return parseError(bytes.error());
        if (auto mh = DecodeMultihash(*bytes); !mh) return parseError(mh.error());
        return PeerId(std::move(*bytes));
    }
    auto cid = ParseCid(text);
    if (!cid) return parseError(cid.error());
    if (cid->codec != multicodec::Libp2pKey)
        return MakeError(IdentityErrc::InvalidPeerId,
                         Sprintf("can't convert CID of type %q to a peer ID", MulticodecName(cid->codec)));
    // DecodeCid has checked that the multihash is well formed.
    return PeerId(std::move(cid->multihash));
}

bool PeerId::Valid() const { return FromBytes(bytes_).has_value(); }

std::string PeerId::String() const { return Base58Encode(bytes_); }

std::string PeerId::CidString(Multibase base) const
{
    return MultibaseEncode(base, EncodeCidV1(multicodec::Libp2pKey, bytes_));
}

Result<PublicKey> PeerId::ExtractPublicKey() const
{
    auto mh = DecodeMultihash(bytes_);
    if (!mh || mh->code != multihash::Identity) return Error(make_error_code(IdentityErrc::NoEmbeddedKey));
    return PublicKey::Decode(mh->digest);
}

bool PeerId::MatchesPublicKey(const PublicKey& key) const
{
    auto id = FromPublicKey(key);
    return id && *id == *this;
}

}  // namespace p2p
