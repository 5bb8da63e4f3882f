// Big-number base conversion for base58btc and base36.
#include "p2p/base/base58.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "p2p/base/format.hpp"

namespace p2p {

namespace {

constexpr std::uint64_t power(std::uint64_t base, unsigned exponent)
{
    std::uint64_t r = 1;
    while (exponent-- > 0) r *= base;
    return r;
}

// The conversion for a base known at compile time, several digits per 32-bit limb: the divisions
// become multiplications and there are DigitsPerLimb times fewer of them. Peer IDs are encoded
// for every node list entry, so this is on a hot path.
template <unsigned Base, unsigned DigitsPerLimb>
std::string encodeFixedBase(std::span<const std::uint8_t> bytes, std::size_t zeros, std::string_view alphabet)
{
    constexpr std::uint64_t LimbBase = power(Base, DigitsPerLimb);
    static_assert(LimbBase <= 0xFFFFFFFFu);
    std::vector<std::uint32_t> limbs;  // least significant first; the top one is never 0
    limbs.reserve((bytes.size() - zeros) / 3 + 1);
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        std::uint64_t carry = bytes[i];
        for (auto& limb : limbs) {
            carry += static_cast<std::uint64_t>(limb) << 8;
            limb = static_cast<std::uint32_t>(carry % LimbBase);
            carry /= LimbBase;
        }
        while (carry > 0) {
            limbs.push_back(static_cast<std::uint32_t>(carry % LimbBase));
            carry /= LimbBase;
        }
    }
    std::string digits;  // least significant first
    digits.reserve(limbs.size() * DigitsPerLimb);
    for (std::size_t j = 0; j < limbs.size(); ++j) {
        std::uint32_t limb = limbs[j];
        const bool top = j + 1 == limbs.size();
        for (unsigned d = 0; d < DigitsPerLimb && (!top || limb > 0); ++d) {
            digits += alphabet[limb % Base];
            limb /= Base;
        }
    }
    std::string out(zeros, alphabet[0]);
    out.append(digits.rbegin(), digits.rend());
    return out;
}

using DigitTable = std::array<std::uint8_t, 256>;

// Each character's digit value, 0xFF for characters outside the alphabet.
constexpr DigitTable digitTable(std::string_view alphabet)
{
    DigitTable table{};
    for (auto& d : table) d = 0xFF;
    for (std::size_t d = 0; d < alphabet.size(); ++d)
        table[static_cast<unsigned char>(alphabet[d])] = static_cast<std::uint8_t>(d);
    return table;
}

// Decoding multiplies the number so far by base^n for each n digits read: the wider the limbs,
// the more digits per step and the fewer limbs to carry through (a peer ID: 6 steps over at most
// 5 limbs of 64 bits instead of 11 steps over 10 limbs of 32). A limb times a limb plus two
// limbs fits in Wide.
#if defined(__SIZEOF_INT128__)
using Limb = std::uint64_t;
__extension__ typedef unsigned __int128 Wide;
#else
using Limb = std::uint32_t;
using Wide = std::uint64_t;
#endif
constexpr unsigned limbBits = 8 * sizeof(Limb);

// Limbs enough for the longest text accepted in the largest base: 6 bits per character at most.
constexpr std::size_t maxLimbs = MaxBigBaseTextLength * 6 / limbBits + 1;

// For each base up to 64, as many digits per step as keep base^n within a limb; worked out once
// here, as a loop of dependent multiplications per call cost as much as a tenth of a peer ID.
constexpr std::array<std::uint8_t, 65> digitsPerLimb = [] {
    std::array<std::uint8_t, 65> table{};
    for (Limb base = 2; base < table.size(); ++base) {
        std::uint8_t n = 1;
        for (Limb p = base; p <= std::numeric_limits<Limb>::max() / base; p *= base) ++n;
        table[base] = n;
    }
    return table;
}();

}  // namespace

std::string BigBaseEncode(std::span<const std::uint8_t> bytes, std::string_view alphabet)
{
    const std::size_t base = alphabet.size();
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    if (base == 58) return encodeFixedBase<58, 5>(bytes, zeros, alphabet);
    if (base == 36) return encodeFixedBase<36, 6>(bytes, zeros, alphabet);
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

namespace {

// BigBaseDecode with the alphabet as a digit table; zero is the alphabet's first character.
Result<std::vector<std::uint8_t>> decodeBigBase(std::string_view text, const DigitTable& digitOf, unsigned base,
                                                char zero, std::string_view name)
{
    if (text.size() > MaxBigBaseTextLength)
        return MakeError(Errc::LimitExceeded, Sprintf("%s text longer than %d characters", name, MaxBigBaseTextLength));
    assert(base >= 2 && base < digitsPerLimb.size());
    const unsigned digitsPerStep = digitsPerLimb[base];

    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == zero) ++zeros;
    auto invalid = [&](std::size_t i) {
        return MakeError(Errc::InvalidArgument,
                         Sprintf("invalid %s character %q at offset %d", name, std::string_view(&text[i], 1), i));
    };
    // The number in limbs, least significant first; on the stack, as the text's length is bounded.
    std::array<Limb, maxLimbs> limbs;
    std::size_t limbCount = 0;
    const Limb base2 = static_cast<Limb>(base) * base;
    for (std::size_t i = zeros; i < text.size();) {
        Limb chunk = 0, scale = 1;
        const std::size_t stepEnd = std::min(text.size(), i + digitsPerStep);
        // Two digits at a time: their value does not wait for the chunk so far, which halves the
        // chain of multiplications a long text waits on.
        for (; i + 2 <= stepEnd; i += 2) {
            const std::uint8_t high = digitOf[static_cast<unsigned char>(text[i])];
            const std::uint8_t low = digitOf[static_cast<unsigned char>(text[i + 1])];
            if (high == 0xFF) return invalid(i);
            if (low == 0xFF) return invalid(i + 1);
            chunk = chunk * base2 + (static_cast<Limb>(high) * base + low);
            scale *= base2;
        }
        if (i < stepEnd) {
            const std::uint8_t digit = digitOf[static_cast<unsigned char>(text[i])];
            if (digit == 0xFF) return invalid(i);
            chunk = chunk * base + digit;
            scale *= base;
            ++i;
        }
        Wide carry = chunk;
        for (std::size_t k = 0; k < limbCount; ++k) {
            carry += static_cast<Wide>(limbs[k]) * scale;
            limbs[k] = static_cast<Limb>(carry);
            carry >>= limbBits;
        }
        if (carry > 0) limbs[limbCount++] = static_cast<Limb>(carry);
    }
    // The number's own leading zero bytes are not written.
    while (limbCount > 0 && limbs[limbCount - 1] == 0) --limbCount;
    std::size_t topBytes = 0;
    if (limbCount > 0)
        for (Limb top = limbs[limbCount - 1]; top != 0; top >>= 8) ++topBytes;
    const std::size_t size = zeros + (limbCount == 0 ? 0 : (limbCount - 1) * sizeof(Limb) + topBytes);
    std::vector<std::uint8_t> out(size);
    // Filled from the end, least significant limb first; a whole limb at a time (the compiler
    // makes one byte-swapped store of the fixed-length loop), then the top limb's bytes.
    std::uint8_t* at = out.data() + size;
    for (std::size_t k = 0; k + 1 < limbCount; ++k) {
        at -= sizeof(Limb);
        Limb limb = limbs[k];
        for (std::size_t b = sizeof(Limb); b-- > 0; limb >>= 8) at[b] = static_cast<std::uint8_t>(limb);
    }
    if (limbCount > 0)
        for (Limb limb = limbs[limbCount - 1]; limb != 0; limb >>= 8) *--at = static_cast<std::uint8_t>(limb);
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> BigBaseDecode(std::string_view text, std::string_view alphabet, std::string_view name)
{
    return decodeBigBase(text, digitTable(alphabet), static_cast<unsigned>(alphabet.size()), alphabet[0], name);
}

std::string Base58Encode(std::span<const std::uint8_t> bytes) { return BigBaseEncode(bytes, Base58Alphabet); }

Result<std::vector<std::uint8_t>> Base58Decode(std::string_view text)
{
    // Decoded for every peer ID read, so its table is built once, at compile time.
    static constexpr DigitTable base58Digits = digitTable(Base58Alphabet);
    return decodeBigBase(text, base58Digits, static_cast<unsigned>(Base58Alphabet.size()), Base58Alphabet[0], "base58");
}

}  // namespace p2p
