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
    auto again = DecodePayload(EncodePayload(*payload));
    if (!again || again->identityKey != payload->identityKey || again->identitySig != payload->identitySig ||
        again->streamMuxers != payload->streamMuxers)
        std::abort();
    return 0;
}
