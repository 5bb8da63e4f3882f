// Fuzzes the hop message decoder and what a dialler makes of a relay's answer: any input decodes
// or fails, what decodes re-encodes to a message that decodes the same, and only a STATUS OK
// gives a circuit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/protocol/relay/hop.hpp"
#include "p2p/protocol/relay/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace p2p::relay;
    auto decoded = DecodeHopMessage(std::span(data, size));
    if (!decoded) return 0;
    if (decoded->peer && !decoded->peer->id.Valid()) std::abort();
    auto again = DecodeHopMessage(EncodeHopMessage(*decoded));
    if (!again || !(*again == *decoded)) std::abort();
    auto limit = EvaluateConnectResponse(*decoded);
    const bool ok = decoded->type == HopType::Status && decoded->status == Status::Ok;
    if (limit.has_value() != ok) std::abort();
    if (limit && *limit != decoded->limit) std::abort();
    return 0;
}
