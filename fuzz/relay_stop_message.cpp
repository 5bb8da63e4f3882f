// Fuzzes the stop message decoder and what a target makes of a relay's CONNECT: any input
// decodes or fails, what decodes re-encodes to a message that decodes the same, an accepted
// circuit names a valid initiator, and a refusal always has a status to answer with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/protocol/relay/message.hpp"
#include "p2p/protocol/relay/stop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace p2p::relay;
    auto decoded = DecodeStopMessage(std::span(data, size));
    if (!decoded) {
        if (!RefusalFor(decoded.error())) std::abort();
        return 0;
    }
    auto again = DecodeStopMessage(EncodeStopMessage(*decoded));
    if (!again || !(*again == *decoded)) std::abort();
    auto request = EvaluateStopRequest(*decoded);
    if (!request) {
        if (!RefusalFor(request.error())) std::abort();
        return 0;
    }
    if (decoded->type != StopType::Connect || !request->initiator.Valid()) std::abort();
    return 0;
}
