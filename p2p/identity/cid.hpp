// Content identifiers, as far as peer IDs need them: binary and multibase text forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/multibase.hpp"
#include "p2p/base/result.hpp"

namespace p2p {

namespace multicodec {
constexpr std::uint64_t DagPb = 0x70;
constexpr std::uint64_t Libp2pKey = 0x72;
}  // namespace multicodec

struct Cid
{
    std::uint64_t version = 1;
    std::uint64_t codec = 0;              // content type
    std::vector<std::uint8_t> multihash;  // validated as a multihash
};

// Binary CID: version 0 is a bare 34-byte sha2-256 multihash (content type dag-pb); version 1 is
// uvarint(1) || uvarint(codec) || multihash. Other versions are refused.
[[nodiscard]] Result<Cid> DecodeCid(std::span<const std::uint8_t> bytes);
// A CID in multibase text form, or a version 0 CID in bare base58btc ("Qm" and 46 characters).
[[nodiscard]] Result<Cid> ParseCid(std::string_view text);
// Version 1 binary form.
[[nodiscard]] std::vector<std::uint8_t> EncodeCidV1(std::uint64_t codec, std::span<const std::uint8_t> multihash);

// The multicodec table name of a content type ("libp2p-key", "dag-pb"), or "Code(N)" when this
// program does not know it.
[[nodiscard]] std::string MulticodecName(std::uint64_t code);

}  // namespace p2p
