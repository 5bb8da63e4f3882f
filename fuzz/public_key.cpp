// Fuzzes the PublicKey protobuf reader (keys arrive in handshakes and identify messages): an
// accepted key re-encodes canonically, reads back equal, and yields a peer ID that it matches.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto key = PublicKey::Decode(std::span<const std::uint8_t>(data, size));
    if (!key) return 0;
    const std::vector<std::uint8_t> encoded = key->Encode();
    auto again = PublicKey::Decode(encoded);
    if (!again || *again != *key || again->Encode() != encoded) std::abort();
    auto id = PeerId::FromPublicKey(*key);
    if (!id || !id->Valid() || !id->MatchesPublicKey(*key)) std::abort();
    if (auto embedded = id->ExtractPublicKey(); embedded && *embedded != *key) std::abort();
    // Verification of garbage must fail cleanly, whatever the key type.
    const std::uint8_t junk[4] = {1, 2, 3, 4};
    if (auto ok = key->Verify(junk, junk); ok && *ok) std::abort();
    return 0;
}
