// Percent-encoding.
#include "p2p/base/percent.hpp"

namespace p2p {

std::string PercentEncode(std::span<const std::uint8_t> bytes, std::string_view alsoKeep)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t c : bytes) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || alsoKeep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

}  // namespace p2p
