// Big-number base conversion for base58btc and base36.
#include "p2p/base/base58.hpp"

#include "p2p/base/format.hpp"

namespace p2p {

std::string BigBaseEncode(std::span<const std::uint8_t> bytes, std::string_view alphabet)
{
    const std::size_t base = alphabet.size();
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    // Digits in the target base, least significant first.
    std::vector<std::uint8_t> digits;
    digits.reserve((bytes.size() - zeros) * 2);
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        unsigned carry = bytes[i];
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<std::uint8_t>(carry % base);
            carry /= static_cast<unsigned>(base);
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % base));
            carry /= static_cast<unsigned>(base);
        }
    }
    std::string out(zeros, alphabet[0]);
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += alphabet[*it];
    return out;
}

Result<std::vector<std::uint8_t>> BigBaseDecode(std::string_view text, std::string_view alphabet,
                                                std::string_view name)
{
    if (text.size() > MaxBigBaseTextLength)
        return MakeError(Errc::LimitExceeded,
                         Sprintf("%s text longer than %d characters", name, MaxBigBaseTextLength));
    const unsigned base = static_cast<unsigned>(alphabet.size());
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
    // Bytes, least significant first.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size());
    for (std::size_t i = zeros; i < text.size(); ++i) {
        const std::size_t digit = alphabet.find(text[i]);
        if (digit == std::string_view::npos)
            return MakeError(Errc::InvalidArgument,
                             Sprintf("invalid %s character %q at offset %d", name,
                                     std::string_view(&text[i], 1), i));
        unsigned carry = static_cast<unsigned>(digit);
        for (auto& b : bytes) {
            carry += static_cast<unsigned>(b) * base;
            b = static_cast<std::uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xFF));
            carry >>= 8;
        }
    }
    std::vector<std::uint8_t> out(zeros, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

std::string Base58Encode(std::span<const std::uint8_t> bytes)
{
    return BigBaseEncode(bytes, Base58Alphabet);
}

Result<std::vector<std::uint8_t>> Base58Decode(std::string_view text)
{
    return BigBaseDecode(text, Base58Alphabet, "base58");
}

}  // namespace p2p
