// Fuzzes multibase decoding: decoded bytes re-encode in the same base to a text that decodes to
// the same bytes; the input bytes themselves round-trip through every base.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "p2p/base/base58.hpp"
#include "p2p/base/multibase.hpp"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = MultibaseDecode(text)) {
        const auto base = static_cast<Multibase>(text[0]);
        auto again = MultibaseDecode(MultibaseEncode(base, *decoded));
        if (!again || *again != *decoded) std::abort();
    }

    // Encoding the big bases is quadratic too; keep the round trip within the decode bound.
    const std::span<const std::uint8_t> bytes(data, std::min<std::size_t>(size, MaxBigBaseTextLength / 2));
    for (Multibase base :
         {Multibase::Base16, Multibase::Base16Upper, Multibase::Base32, Multibase::Base32Upper, Multibase::Base32Pad,
          Multibase::Base32PadUpper, Multibase::Base36, Multibase::Base36Upper, Multibase::Base58Btc, Multibase::Base64,
          Multibase::Base64Pad, Multibase::Base64Url, Multibase::Base64UrlPad}) {
        auto back = MultibaseDecode(MultibaseEncode(base, bytes));
        if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
    }
    return 0;
}
