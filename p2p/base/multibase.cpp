// Multibase encodings: base16, base32, base36, base58btc and base64 in their multibase variants.
#include "p2p/base/multibase.hpp"

#include <array>

#include "p2p/base/base58.hpp"
#include "p2p/base/format.hpp"

namespace p2p {
namespace {

constexpr std::string_view base16Lower = "0123456789abcdef";
constexpr std::string_view base16Upper = "0123456789ABCDEF";
constexpr std::string_view base32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view base32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view base36Lower = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view base36Upper = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view base64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An RFC 4648 bit-group encoding: base16 (4 bits), base32 (5) or base64 (6).
struct BitCodec
{
    std::string_view alphabet;
    unsigned bits = 0;
    bool padded = false;
    std::string_view name;
};

std::size_t padBlock(unsigned bits) { return bits == 5 ? 8 : 4; }  // characters per padded block

std::string encodeBits(const BitCodec& codec, std::span<const std::uint8_t> bytes)
{
    std::string out;
    unsigned acc = 0;
    unsigned have = 0;
    const unsigned mask = (1u << codec.bits) - 1;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        have += 8;
        while (have >= codec.bits) {
            have -= codec.bits;
            out += codec.alphabet[(acc >> have) & mask];
        }
        acc &= (1u << have) - 1;
    }
    if (have > 0) out += codec.alphabet[(acc << (codec.bits - have)) & mask];
    if (codec.padded)
        while (out.size() % padBlock(codec.bits) != 0) out += '=';
    return out;
}

Result<std::vector<std::uint8_t>> decodeBits(const BitCodec& codec, std::string_view text)
{
    std::string_view body = text;
    if (codec.padded) {
        if (text.size() % padBlock(codec.bits) != 0)
            return MakeError(Errc::InvalidArgument,
                             Sprintf("%s text of length %d is not padded", codec.name, text.size()));
        const std::size_t end = body.find_last_not_of('=');
        body = end == std::string_view::npos ? std::string_view{} : body.substr(0, end + 1);
        // A whole block of padding never occurs.
        if (text.size() - body.size() >= padBlock(codec.bits))
            return MakeError(Errc::InvalidArgument, Sprintf("%s text has too much padding", codec.name));
    }
    // Lengths that no byte count encodes to (a dangling partial character).
    const std::size_t rest = (body.size() * codec.bits) % 8;
    if (rest >= codec.bits)
        return MakeError(Errc::InvalidArgument, Sprintf("%s text of length %d is truncated", codec.name, body.size()));
    std::vector<std::uint8_t> out;
    out.reserve(body.size() * codec.bits / 8);
    unsigned acc = 0;
    unsigned have = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const std::size_t digit = codec.alphabet.find(body[i]);
        if (digit == std::string_view::npos)
            return MakeError(Errc::InvalidArgument,
                             Sprintf("invalid %s character %q at offset %d", codec.name, body.substr(i, 1), i));
        acc = (acc << codec.bits) | static_cast<unsigned>(digit);
        have += codec.bits;
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> have));
            acc &= (1u << have) - 1;
        }
    }
    return out;
}

// base16 decoding takes either case, as other implementations do.
Result<std::vector<std::uint8_t>> decodeHex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return MakeError(Errc::InvalidArgument, Sprintf("base16 text of odd length %d", text.size()));
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            const std::size_t bad = hi < 0 ? i : i + 1;
            return MakeError(Errc::InvalidArgument,
                             Sprintf("invalid base16 character %q at offset %d", text.substr(bad, 1), bad));
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

const BitCodec* bitCodec(Multibase base)
{
    static const std::array<std::pair<Multibase, BitCodec>, 10> codecs{{
        {Multibase::Base16, {base16Lower, 4, false, "base16"}},
        {Multibase::Base16Upper, {base16Upper, 4, false, "base16"}},
        {Multibase::Base32, {base32Lower, 5, false, "base32"}},
        {Multibase::Base32Upper, {base32Upper, 5, false, "base32"}},
        {Multibase::Base32Pad, {base32Lower, 5, true, "base32"}},
        {Multibase::Base32PadUpper, {base32Upper, 5, true, "base32"}},
        {Multibase::Base64, {base64Std, 6, false, "base64"}},
        {Multibase::Base64Pad, {base64Std, 6, true, "base64"}},
        {Multibase::Base64Url, {base64Url, 6, false, "base64url"}},
        {Multibase::Base64UrlPad, {base64Url, 6, true, "base64url"}},
    }};
    for (const auto& [b, codec] : codecs)
        if (b == base) return &codec;
    return nullptr;
}

}  // namespace

std::string MultibaseEncode(Multibase base, std::span<const std::uint8_t> bytes)
{
    std::string out(1, static_cast<char>(base));
    switch (base) {
    case Multibase::Base58Btc: return out + Base58Encode(bytes);
    case Multibase::Base36: return out + BigBaseEncode(bytes, base36Lower);
    case Multibase::Base36Upper: return out + BigBaseEncode(bytes, base36Upper);
    default: return out + encodeBits(*bitCodec(base), bytes);
    }
}

Result<std::vector<std::uint8_t>> MultibaseDecode(std::string_view text)
{
    if (text.empty()) return MakeError(Errc::InvalidArgument, "empty multibase text");
    const std::string_view body = text.substr(1);
    const auto base = static_cast<Multibase>(text[0]);
    switch (base) {
    case Multibase::Base58Btc: return Base58Decode(body);
    case Multibase::Base36: return BigBaseDecode(body, base36Lower, "base36");
    case Multibase::Base36Upper: return BigBaseDecode(body, base36Upper, "base36");
    case Multibase::Base16:
    case Multibase::Base16Upper: return decodeHex(body);
    default:
        if (const BitCodec* codec = bitCodec(base)) return decodeBits(*codec, body);
        return MakeError(Errc::InvalidArgument, Sprintf("unsupported multibase prefix %q", text.substr(0, 1)));
    }
}

}  // namespace p2p
