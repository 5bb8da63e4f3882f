// Multihash framing.
#include "p2p/identity/multihash.hpp"

#include "p2p/base/format.hpp"
#include "p2p/base/varint.hpp"
#include "p2p/identity/error.hpp"

namespace p2p {

Result<Multihash> DecodeMultihash(std::span<const std::uint8_t> bytes)
{
    auto code = ReadVarint(bytes);
    if (!code) return MakeError(IdentityErrc::InvalidMultihash, "multihash code: " + code.error().Message());
    bytes = bytes.subspan(code->length);
    auto length = ReadVarint(bytes);
    if (!length) return MakeError(IdentityErrc::InvalidMultihash, "multihash length: " + length.error().Message());
    bytes = bytes.subspan(length->length);
    if (length->value != bytes.size())
        return MakeError(
            IdentityErrc::InvalidMultihash,
            Sprintf("multihash length %d does not match its %d digest bytes", length->value, bytes.size()));
    return Multihash{code->value, bytes};
}

std::vector<std::uint8_t> EncodeMultihash(std::uint64_t code, std::span<const std::uint8_t> digest)
{
    std::vector<std::uint8_t> out;
    out.reserve(digest.size() + 4);
    AppendVarint(out, code);
    AppendVarint(out, digest.size());
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

}  // namespace p2p
