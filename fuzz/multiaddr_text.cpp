// Fuzzes multiaddress text parsing: accepted texts must survive text -> binary -> text unchanged
// in meaning, and full /p2p/ addresses must split and rejoin to themselves.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/multiaddr/peerInfo.hpp"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = Multiaddr::Parse(text);
    if (!parsed) {
        if (!parsed.error().Message().starts_with("failed to parse multiaddr ")) std::abort();
        return 0;
    }
    const std::string canonical = parsed->String();
    auto again = Multiaddr::Parse(canonical);
    if (!again || *again != *parsed || again->String() != canonical) std::abort();
    auto fromBytes = Multiaddr::FromBytes(parsed->Bytes());
    if (!fromBytes || *fromBytes != *parsed) std::abort();
    if (Multiaddr::Join(parsed->Components()) != *parsed) std::abort();

    if (auto info = PeerInfoFromP2pAddr(*parsed)) {
        auto full = PeerInfoToP2pAddrs(*info);
        if (!full || full->size() != 1 || full->front() != *parsed) std::abort();
    }
    return 0;
}
