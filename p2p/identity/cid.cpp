// CID decoding for peer IDs.
#include "p2p/identity/cid.hpp"

#include <array>
#include <utility>

#include "p2p/base/base58.hpp"
#include "p2p/base/format.hpp"
#include "p2p/base/varint.hpp"
#include "p2p/identity/error.hpp"
#include "p2p/identity/multihash.hpp"

namespace p2p {
namespace {
// Two prefix bytes and a 32-byte digest.
constexpr std::size_t cidV0Size = 34;      // 12 20 || sha2-256 digest
constexpr std::size_t cidV0TextSize = 46;  // its base58btc form, "Qm..."
}  // namespace

Result<Cid> DecodeCid(std::span<const std::uint8_t> bytes)
{
    // Has to come before the varint read: 0x12 would otherwise be taken as version 18 and refused.
    // The two prefix bytes stay in the stored multihash.
    if (bytes.size() == cidV0Size && bytes[0] == 0x12 && bytes[1] == 0x20)
        return Cid{0, multicodec::DagPb, {bytes.begin(), bytes.end()}};
    auto version = ReadVarint(bytes);
    if (!version) return MakeError(IdentityErrc::InvalidCid, "cid version: " + version.error().Message());
    if (version->value != 1)
        return MakeError(IdentityErrc::InvalidCid, Sprintf("invalid cid version %d", version->value));
    // `bytes` shrinks past each field read, so after the codec it holds exactly the multihash.
    bytes = bytes.subspan(version->length);
    auto codec = ReadVarint(bytes);
    if (!codec) return MakeError(IdentityErrc::InvalidCid, "cid codec: " + codec.error().Message());
    bytes = bytes.subspan(codec->length);
    // Decoded only as a check; the Cid keeps the encoded form, with its hash code and length.
    if (auto mh = DecodeMultihash(bytes); !mh) return mh.error();
    return Cid{1, codec->value, {bytes.begin(), bytes.end()}};
}

Result<Cid> ParseCid(std::string_view text)
{
    // This form has no multibase prefix character, so it must be recognised before
    // MultibaseDecode. DecodeCid still checks the decoded bytes, as 46 characters alone do not
    // prove a version 0 CID.
    if (text.size() == cidV0TextSize && text.starts_with("Qm")) {
        auto bytes = Base58Decode(text);
        if (!bytes) return bytes.error();
        return DecodeCid(*bytes);
    }
    auto bytes = MultibaseDecode(text);
    if (!bytes) return bytes.error();
    return DecodeCid(*bytes);
}

// The multihash is appended unchecked, so the caller must pass a valid one. A codec below 0x80
// takes one byte: 0x72 gives 01 72 and then the multihash.
std::vector<std::uint8_t> EncodeCidV1(std::uint64_t codec, std::span<const std::uint8_t> multihash)
{
    std::vector<std::uint8_t> out;
    AppendVarint(out, 1);
    AppendVarint(out, codec);
    out.insert(out.end(), multihash.begin(), multihash.end());
    return out;
}

std::string MulticodecName(std::uint64_t code)
{
    // Content types a CID commonly carries; enough to name what a user pasted by mistake.
    static constexpr std::array<std::pair<std::uint64_t, std::string_view>, 14> names{{
        {0x00, "identity"},
        {0x51, "cbor"},
        {0x55, "raw"},
        {0x70, "dag-pb"},
        {0x71, "dag-cbor"},
        {0x72, "libp2p-key"},
        {0x78, "git-raw"},
        {0x7b, "torrent-info"},
        {0x85, "dag-jose"},
        {0x0129, "dag-json"},
        {0x0200, "json"},
        {0x0301, "libp2p-peer-record"},
        {0x0302, "libp2p-relay-rsvp"},
        {0xe3, "ipfs-ns"},
    }};
    // The table is searched from front to back and need not be sorted. An unlisted code such as
    // 0x99 becomes "Code(153)".
    for (const auto& [c, name] : names)
        if (c == code) return std::string(name);
    return Sprintf("Code(%d)", code);
}

}  // namespace p2p
