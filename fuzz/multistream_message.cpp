// Fuzzes the multistream-select message decoder: any input decodes or fails, and what decodes
// re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>
#include <span>

#include "p2p/multistream/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace p2p::multistream;
    std::span<const std::uint8_t> input(data, size);
    while (!input.empty()) {
        auto decoded = DecodeMessage(input);
        if (!decoded || !decoded->has_value()) break;
        const Message& m = **decoded;
        if (m.length == 0 || m.length > input.size()) std::abort();
        std::vector<std::uint8_t> again;
        AppendMessage(again, m.text);
        if (!std::equal(again.begin(), again.end(), input.begin(),
                        input.begin() + static_cast<std::ptrdiff_t>(m.length)))
            std::abort();
        input = input.subspan(m.length);
    }
    return 0;
}
