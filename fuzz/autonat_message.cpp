// Fuzzes the AutoNAT dial-response decoder: any input decodes or fails with one of the codec's
// errors, and what decodes re-encodes to a message that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/protocol/autonat/error.hpp"
#include "p2p/protocol/autonat/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace p2p::autonat;
    auto decoded = DecodeDialResponse(std::span(data, size));
    if (!decoded) {
        if (decoded.error().Code().category() != AutonatCategory()) std::abort();
        return 0;
    }
    if (StatusName(decoded->status) == "unknown") std::abort();
    auto again = DecodeDialResponse(EncodeDialResponse(*decoded));
    if (!again || !(*again == *decoded)) std::abort();
    return 0;
}
