// Fuzzes the decoding of a CONNECT response header block: what decodes stays within the bounds,
// carries a status from 100 to 599, and encodes back to a block that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "p2p/transport/webtransport/headers.hpp"

using namespace p2p::wt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto response = DecodeResponse(std::span<const std::uint8_t>(data, size));
    if (!response) return 0;
    if (response->status < 100 || response->status > 599 || response->fields.size() >= MaxFields) std::abort();
    std::vector<Field> fields{{":status", std::to_string(response->status)}};
    fields.insert(fields.end(), response->fields.begin(), response->fields.end());
    auto block = EncodeHeaderBlock(fields);
    if (!block) std::abort();
    auto again = DecodeResponse(*block);
    if (!again || again->status != response->status || again->fields != response->fields) std::abort();
    return 0;
}
