// Hex text to bytes, for test vectors written the way their sources print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The bytes that hex spells, two digits a byte; spaces between the digits are skipped, so a
// vector may be grouped as its source groups it. A trailing odd digit is dropped.
inline std::vector<std::uint8_t> FromHex(std::string_view hex)
{
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace testing_support
