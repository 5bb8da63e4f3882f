// Fuzzes unsigned varint reading: an accepted varint is the minimal encoding of its value, and
// every value up to the 63-bit limit encodes and reads back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "p2p/base/varint.hpp"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto read = ReadVarint(bytes)) {
        if (read->length == 0 || read->length > MaxVarintLength || read->length > size) std::abort();
        if (read->value > MaxVarintValue) std::abort();
        std::vector<std::uint8_t> encoded;
        AppendVarint(encoded, read->value);
        if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.begin() + read->length) ||
            encoded.size() != read->length)
            std::abort();
    }

    std::uint64_t value = 0;
    std::memcpy(&value, data, std::min(size, sizeof value));
    value &= MaxVarintValue;
    std::vector<std::uint8_t> encoded;
    AppendVarint(encoded, value);
    auto back = ReadVarint(encoded);
    if (!back || back->value != value || back->length != encoded.size() || encoded.size() != VarintLength(value))
        std::abort();
    return 0;
}
