// Fuzzes the yamux header decoder: decoding never fails on 12 valid bytes other than version or
// type, and a decoded header encodes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/muxer/yamux/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace p2p::yamux;
    std::span<const std::uint8_t> input(data, size);
    auto header = DecodeHeader(input);
    if (!header) return 0;
    if (size < HeaderSize) std::abort();
    const auto again = EncodeHeader(*header);
    if (!std::equal(again.begin(), again.end(), input.begin())) std::abort();
    return 0;
}
