// Fuzzes peer ID parsing from text and from multihash bytes: an accepted ID reads back equal from
// its base58btc text and from its CID text, and failures carry the fixed error prefixes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "p2p/identity/peerId.hpp"

using namespace p2p;

namespace {
// Any ID reads back from its CID text; a valid one also from its base58btc text and its bytes.
void checkRoundTrip(const PeerId& id)
{
    if (id.Empty()) std::abort();
    auto fromCid = PeerId::Parse(id.CidString());
    if (!fromCid || *fromCid != id) std::abort();
    if (!id.Valid()) return;
    auto fromText = PeerId::Parse(id.String());
    if (!fromText || *fromText != id) std::abort();
    auto fromBytes = PeerId::FromBytes(id.Bytes());
    if (!fromBytes || *fromBytes != id) std::abort();
    if (auto key = id.ExtractPublicKey(); key && !id.MatchesPublicKey(*key)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto id = PeerId::Parse(text)) {
        checkRoundTrip(*id);
    } else {
        const std::string message = id.error().Message();
        if (!message.starts_with("failed to parse peer ID: ") && !message.starts_with("can't convert CID of type \""))
            std::abort();
    }
    if (auto id = PeerId::FromBytes(std::span<const std::uint8_t>(data, size))) checkRoundTrip(*id);
    return 0;
}
