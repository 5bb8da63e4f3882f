// Fuzzes multiaddress binary decoding: accepted bytes must print as a text that parses back to
// exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/multiaddr/multiaddr.hpp"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    auto decoded = Multiaddr::FromBytes(bytes);
    if (!decoded) return 0;
    if (!std::equal(bytes.begin(), bytes.end(), decoded->Bytes().begin(), decoded->Bytes().end())) std::abort();
    auto reparsed = Multiaddr::Parse(decoded->String());
    if (!reparsed || *reparsed != *decoded) std::abort();
    for (const Component& c : decoded->Components())
        if (c.String().empty() || c.Bytes().empty()) std::abort();
    return 0;
}
