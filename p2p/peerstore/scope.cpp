// Address scope classification by IP range and DNS name.
#include "p2p/peerstore/scope.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/multiaddr/protocol.hpp"

namespace p2p::peerstore {
namespace {

template <std::size_t N>
struct Range
{
    std::array<std::uint8_t, N> prefix;
    unsigned bits;
};
using Range4 = Range<4>;
using Range6 = Range<16>;

template <std::size_t N>
bool inRange(std::span<const std::uint8_t> ip, const Range<N>& r)
{
    unsigned bits = r.bits;
    for (std::size_t i = 0; i < N && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
        if ((ip[i] & mask) != (r.prefix[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

template <std::size_t N, std::size_t M>
bool inAny(std::span<const std::uint8_t> ip, const std::array<Range<N>, M>& ranges)
{
    return std::ranges::any_of(ranges, [&](const Range<N>& r) { return inRange(ip, r); });
}

constexpr std::array<Range4, 5> private4 = {{
    {{10, 0, 0, 0}, 8},
    {{100, 64, 0, 0}, 10},
    {{172, 16, 0, 0}, 12},
    {{192, 168, 0, 0}, 16},
    {{169, 254, 0, 0}, 16},
}};
// Addresses that are never reachable as a peer's address on the internet; 240/4 includes the
// broadcast address.
constexpr std::array<Range4, 9> unroutable4 = {{
    {{0, 0, 0, 0}, 8},
    {{192, 0, 0, 0}, 26},
    {{192, 0, 2, 0}, 24},
    {{192, 88, 99, 0}, 24},
    {{198, 18, 0, 0}, 15},
    {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 4},
    {{240, 0, 0, 0}, 4},
}};
constexpr std::array<Range6, 2> private6 = {{
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
}};
constexpr std::array<Range6, 4> unroutable6 = {{
    {{}, 128},  // unspecified
    {{0xff}, 8},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x01, 0x00}, 64},
}};

Scope scope4(std::span<const std::uint8_t> ip)
{
    if (ip[0] == 127) return Scope::Loopback;
    if (inAny(ip, private4)) return Scope::Private;
    if (inAny(ip, unroutable4)) return Scope::Unroutable;
    return Scope::Public;
}

Scope scope6(std::span<const std::uint8_t> ip)
{
    constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), ip.begin())) return scope4(ip.subspan(12));
    constexpr Range6 loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128};
    if (inRange(ip, loopback)) return Scope::Loopback;
    if (inAny(ip, private6)) return Scope::Private;
    if (inAny(ip, unroutable6)) return Scope::Unroutable;
    return Scope::Public;
}

bool isUnder(std::string_view name, std::string_view domain)
{
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.size() == domain.size())
        return std::ranges::equal(name, domain,
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (name.size() < domain.size() + 1 || name[name.size() - domain.size() - 1] != '.') return false;
    return isUnder(name.substr(name.size() - domain.size()), domain);
}

// Names that only resolve on this machine or this link.
Scope scopeName(std::string_view name)
{
    if (isUnder(name, "localhost") || isUnder(name, "local")) return Scope::Private;
    return Scope::Public;
}

}  // namespace

Scope AddrScope(const Multiaddr& addr)
{
    for (const Component& c : addr.Components()) {
        const auto value = c.Value();
        switch (c.Code()) {
        case protocol::Ip6Zone: continue;
        case protocol::Ip4: return scope4(value);
        case protocol::Ip6: return scope6(value);
        case protocol::Dns:
        case protocol::Dns4:
        case protocol::Dns6:
        case protocol::DnsAddr: return scopeName({reinterpret_cast<const char*>(value.data()), value.size()});
        default: return Scope::Unroutable;
        }
    }
    return Scope::Unroutable;
}

std::vector<Multiaddr> FilterByRemote(std::span<const Multiaddr> addrs, const Multiaddr& remote)
{
    std::vector<Multiaddr> out;
    const Scope from = AddrScope(remote);
    for (const Multiaddr& a : addrs) {
        const Scope s = AddrScope(a);
        // A remote in none of the known scopes (a documentation, benchmarking or other reserved
        // range, as on test networks) tells nothing about reachability: keep everything.
        const bool keep = from == Scope::Loopback || from == Scope::Unroutable ||
                          (from == Scope::Private && s != Scope::Loopback) ||
                          (from == Scope::Public && s == Scope::Public);
        if (keep) out.push_back(a);
    }
    return out;
}

}  // namespace p2p::peerstore
