// Protocol table and value codecs of multiaddresses.
#include "p2p/multiaddr/protocol.hpp"

#include <arpa/inet.h>

#include <array>
#include <cassert>

#include "p2p/base/format.hpp"
#include "p2p/base/multibase.hpp"
#include "p2p/base/percent.hpp"
#include "p2p/identity/multihash.hpp"
#include "p2p/identity/peerId.hpp"

namespace p2p {
namespace {

constexpr std::array<Protocol, 26> protocols{{
    {protocol::Ip4, "ip4", 32, ValueCodec::Ip4},
    {protocol::Tcp, "tcp", 16, ValueCodec::Port},
    {protocol::Ip6, "ip6", 128, ValueCodec::Ip6},
    {protocol::Ip6Zone, "ip6zone", VariableSize, ValueCodec::Name},
    {protocol::IpCidr, "ipcidr", 8, ValueCodec::Byte},
    {protocol::Dns, "dns", VariableSize, ValueCodec::Name},
    {protocol::Dns4, "dns4", VariableSize, ValueCodec::Name},
    {protocol::Dns6, "dns6", VariableSize, ValueCodec::Name},
    {protocol::DnsAddr, "dnsaddr", VariableSize, ValueCodec::Name},
    {protocol::Udp, "udp", 16, ValueCodec::Port},
    {protocol::WebRtcDirect, "webrtc-direct", 0, ValueCodec::None},
    {protocol::WebRtc, "webrtc", 0, ValueCodec::None},
    {protocol::P2pCircuit, "p2p-circuit", 0, ValueCodec::None},
    {protocol::P2p, "p2p", VariableSize, ValueCodec::PeerId},
    {protocol::Https, "https", 0, ValueCodec::None},
    {protocol::Tls, "tls", 0, ValueCodec::None},
    {protocol::Sni, "sni", VariableSize, ValueCodec::Name},
    {protocol::Noise, "noise", 0, ValueCodec::None},
    {protocol::Quic, "quic", 0, ValueCodec::None},
    {protocol::QuicV1, "quic-v1", 0, ValueCodec::None},
    {protocol::WebTransport, "webtransport", 0, ValueCodec::None},
    {protocol::CertHash, "certhash", VariableSize, ValueCodec::CertHash},
    {protocol::Ws, "ws", 0, ValueCodec::None},
    {protocol::Wss, "wss", 0, ValueCodec::None},
    {protocol::Http, "http", 0, ValueCodec::None},
    {protocol::HttpPath, "http-path", VariableSize, ValueCodec::HttpPath},
}};

Error invalid(std::string text) { return MakeError(Errc::InvalidArgument, std::move(text)); }

using Bytes = std::vector<std::uint8_t>;

Result<Bytes> ip4FromText(std::string_view text)
{
    // inet_pton takes only the strict dotted quad: four decimal parts, no leading zeros.
    if (text.find('\0') != std::string_view::npos) return invalid("invalid IPv4 address");
    std::string s(text);
    Bytes out(4);
    if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return invalid("invalid IPv4 address");
    return out;
}

Result<Bytes> ip6FromText(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return invalid("invalid IPv6 address");
    std::string s(text);
    Bytes out(16);
    if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
    // A plain IPv4 address stands for its IPv4-mapped IPv6 form.
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
        out.assign(16, 0);
        out[10] = out[11] = 0xff;
        std::copy(v4.begin(), v4.end(), out.begin() + 12);
        return out;
    }
    return invalid("invalid IPv6 address");
}

std::string ip4Text(std::span<const std::uint8_t> b) { return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex groups, the first longest run of two or more zero groups as "::";
// IPv4-mapped addresses end in the dotted quad.
std::string ip6Text(std::span<const std::uint8_t> b)
{
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), b.begin())) return "::ffff:" + ip4Text(b.subspan(12));
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = -1;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        const unsigned g = groups[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (g >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out += hex[nibble];
                started = true;
            }
        }
    }
    return out;
}

// Decimal digits only, at most max; leading zeros are allowed and dropped on output.
Result<unsigned> decimal(std::string_view text, unsigned max, std::string_view what)
{
    if (text.empty()) return invalid(Sprintf("empty %s", what));
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return invalid(Sprintf("invalid %s %q", what, text));
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max) return invalid(Sprintf("%s %s greater than %d", what, text, max));
    }
    return value;
}

Result<void> validateName(std::span<const std::uint8_t> value)
{
    if (value.empty()) return invalid("empty name");
    for (std::uint8_t c : value)
        if (c == '/') return invalid("name contains '/'");
    return {};
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads %XX escapes; other bytes stand for themselves, as other implementations write some
// reserved characters ("!", "'", "(", ...) unescaped.
Result<Bytes> httpPathFromText(std::string_view text)
{
    Bytes out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(static_cast<std::uint8_t>(text[i]));
            continue;
        }
        const int hi = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hexDigit(text[i + 2]) : -1;
        if (lo < 0) return invalid(Sprintf("invalid escape at offset %d", i));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        i += 2;
    }
    if (out.empty()) return invalid("empty path");
    return out;
}

// http-path text: every byte but the RFC 3986 unreserved ones is written as %XX (upper-case hex),
// so the text never holds '/' and reads back to the same bytes.
std::string httpPathText(std::span<const std::uint8_t> value) { return PercentEncode(value); }

}  // namespace

const Protocol* ProtocolByCode(std::uint64_t code)
{
    for (const Protocol& p : protocols)
        if (p.code == code) return &p;
    return nullptr;
}

const Protocol* ProtocolByName(std::string_view name)
{
    if (name == "ipfs") name = "p2p";
    for (const Protocol& p : protocols)
        if (p.name == name) return &p;
    return nullptr;
}

Result<Bytes> ValueFromText(const Protocol& p, std::string_view text)
{
    switch (p.codec) {
    case ValueCodec::None: return Bytes{};
    case ValueCodec::Ip4: return ip4FromText(text);
    case ValueCodec::Ip6: return ip6FromText(text);
    case ValueCodec::Port: {
        auto port = decimal(text, 65535, "port");
        if (!port) return port.error();
        return Bytes{static_cast<std::uint8_t>(*port >> 8), static_cast<std::uint8_t>(*port)};
    }
    case ValueCodec::Byte: {
        auto v = decimal(text, 255, "number");
        if (!v) return v.error();
        return Bytes{static_cast<std::uint8_t>(*v)};
    }
    case ValueCodec::Name: {
        Bytes out(text.begin(), text.end());
        if (auto ok = validateName(out); !ok) return ok.error();
        return out;
    }
    case ValueCodec::PeerId: {
        auto id = PeerId::Parse(text);
        if (!id) return id.error();
        // Text may name any hash function; an address carries only real peer IDs.
        if (auto valid = PeerId::FromBytes(id->Bytes()); !valid) return valid.error();
        return id->Bytes();
    }
    case ValueCodec::CertHash: {
        auto bytes = MultibaseDecode(text);
        if (!bytes) return bytes.error();
        if (auto mh = DecodeMultihash(*bytes); !mh) return mh.error();
        return bytes;
    }
    case ValueCodec::HttpPath: return httpPathFromText(text);
    }
    return invalid("unsupported value");
}

Result<void> ValidateValue(const Protocol& p, std::span<const std::uint8_t> value)
{
    switch (p.codec) {
    case ValueCodec::None:
    case ValueCodec::Ip4:
    case ValueCodec::Ip6:
    case ValueCodec::Port:
    case ValueCodec::Byte: return {};  // the fixed size is all there is to check
    case ValueCodec::Name: return validateName(value);
    case ValueCodec::PeerId: {
        auto id = PeerId::FromBytes(value);
        if (!id) return id.error();
        return {};
    }
    case ValueCodec::CertHash: {
        auto mh = DecodeMultihash(value);
        if (!mh) return mh.error();
        return {};
    }
    case ValueCodec::HttpPath:
        if (value.empty()) return invalid("empty path");
        return {};
    }
    return invalid("unsupported value");
}

std::string ValueToText(const Protocol& p, std::span<const std::uint8_t> value)
{
    switch (p.codec) {
    case ValueCodec::None: return {};
    case ValueCodec::Ip4: return ip4Text(value);
    case ValueCodec::Ip6: return ip6Text(value);
    case ValueCodec::Port: return std::to_string(value[0] << 8 | value[1]);
    case ValueCodec::Byte: return std::to_string(value[0]);
    case ValueCodec::Name: return std::string(value.begin(), value.end());
    case ValueCodec::PeerId: {
        auto id = PeerId::FromBytes(value);
        assert(id);
        return id ? id->String() : std::string();
    }
    case ValueCodec::CertHash: return MultibaseEncode(Multibase::Base64Url, value);
    case ValueCodec::HttpPath: return httpPathText(value);
    }
    return {};
}

}  // namespace p2p
