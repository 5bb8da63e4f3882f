// WebSocket address recognition.
#include "p2p/transport/websocket/address.hpp"

#include <vector>

#include "p2p/base/percent.hpp"

namespace p2p::ws {
namespace {

Error notWebSocket(const Multiaddr& addr)
{
    return MakeError(Errc::InvalidArgument, "not a WebSocket address: " + addr.String());
}

// The request target for an /http-path value: a leading "/" (some writers keep it in the value,
// others do not), and every byte outside RFC 3986's path characters escaped, so no value can
// break the request line.
std::string requestTarget(std::span<const std::uint8_t> path)
{
    if (!path.empty() && path[0] == '/') path = path.subspan(1);
    return "/" + PercentEncode(path, "!$&'()*+,;=:@/");
}

}  // namespace

Result<Address> ParseAddress(const Multiaddr& addr)
{
    const std::vector<Component> parts = addr.Components();
    std::size_t i = 0;
    auto at = [&](std::uint64_t code) { return i < parts.size() && parts[i].Code() == code; };
    Address out;
    if (parts.size() < 3) return notWebSocket(addr);
    out.family = parts[0].Code();
    switch (out.family) {
    case protocol::Ip4:
    case protocol::Ip6: break;
    case protocol::Dns:
    case protocol::Dns4:
    case protocol::Dns6: out.hostIsName = true; break;
    default: return notWebSocket(addr);
    }
    out.host = parts[0].ValueString();
    i = 1;
    if (!at(protocol::Tcp)) return notWebSocket(addr);
    const auto port = parts[i].Value();
    out.port = static_cast<unsigned short>(port[0] << 8 | port[1]);
    ++i;
    if (at(protocol::Wss)) {
        out.secure = true;
        ++i;
    } else {
        if (at(protocol::Tls)) {
            out.secure = true;
            ++i;
            if (at(protocol::Sni)) {
                out.serverName = parts[i].ValueString();
                ++i;
            }
        }
        if (!at(protocol::Ws)) return notWebSocket(addr);
        ++i;
    }
    if (at(protocol::HttpPath)) {
        out.target = requestTarget(parts[i].Value());
        ++i;
    }
    out.transport = Multiaddr::Join(std::span(parts).first(i));
    if (at(protocol::P2p)) ++i;
    if (i != parts.size()) return notWebSocket(addr);
    if (out.serverName.empty() && out.hostIsName) out.serverName = out.host;
    return out;
}

Multiaddr KeepServerName(const Multiaddr& addr)
{
    auto a = ParseAddress(addr);
    if (!a || !a->secure || !a->hostIsName) return addr;
    const std::vector<Component> parts = addr.Components();
    // parts: host, tcp, then wss or tls[/sni]/ws, then the rest.
    std::size_t rest = 3;
    if (parts[2].Code() == protocol::Tls) {
        if (parts[3].Code() == protocol::Sni) return addr;  // named already
        rest = 4;
    }
    auto middle = Multiaddr::Parse("/tls/sni/" + a->host + "/ws");
    if (!middle) return addr;
    Multiaddr out = Multiaddr::Join(std::span(parts).first(2)).Encapsulate(*middle);
    out = out.Encapsulate(Multiaddr::Join(std::span(parts).subspan(rest)));
    // A name near the length bound may not fit twice: keep the address as it was.
    if (auto checked = Multiaddr::FromBytes(out.Bytes()); !checked) return addr;
    return out;
}

}  // namespace p2p::ws
