// Fuzzes the Noise handshake payload decoder: whatever decodes must re-encode to a payload that
// decodes to the same fields.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/security/noise/payload.hpp"

using namespace p2p::noise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto payload = DecodePayload(std::span<const std::uint8_t>(data, size));
    if (!payload) return 0;
    if (payload->webtransportCerthashes.size() > MaxCerthashes) std::abort();
    for (const auto& h : payload->webtransportCerthashes)
        if (h.size() > MaxCerthashLength) std::abort();
    auto again = DecodePayload(EncodePayload(*payload));
    if (!again || again->identityKey != payload->identityKey || again->identitySig != payload->identitySig ||
        again->streamMuxers != payload->streamMuxers ||
        again->webtransportCerthashes != payload->webtransportCerthashes)
        std::abort();
    return 0;
}
