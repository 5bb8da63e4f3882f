// Multibase: one prefix character naming the encoding of the rest of the text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

// The encodings we read and write; the value is the prefix character.
enum class Multibase : char
{
    Base16 = 'f',
    Base16Upper = 'F',
    Base32 = 'b',
    Base32Upper = 'B',
    Base32Pad = 'c',
    Base32PadUpper = 'C',
    Base36 = 'k',
    Base36Upper = 'K',
    Base58Btc = 'z',
    Base64 = 'm',
    Base64Pad = 'M',
    Base64Url = 'u',
    Base64UrlPad = 'U',
};

// The prefix followed by bytes in that encoding.
[[nodiscard]] std::string MultibaseEncode(Multibase base, std::span<const std::uint8_t> bytes);

// Decodes a prefixed text. Fails on an empty text, an unsupported prefix, a character outside the
// encoding's alphabet, a length the encoding cannot produce, or misplaced padding.
[[nodiscard]] Result<std::vector<std::uint8_t>> MultibaseDecode(std::string_view text);

}  // namespace p2p
