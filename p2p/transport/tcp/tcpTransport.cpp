// The TCP transport for the dialler.
#include "p2p/transport/tcp/tcpTransport.hpp"

#include <string_view>

namespace p2p::tcp {
namespace {

constexpr std::string_view ip4 = "ip4", ip6 = "ip6", tcpName = "tcp", p2pName = "p2p";

}  // namespace

std::optional<Multiaddr> TcpTransport::CanDial(const Multiaddr& addr, const PeerId& peer) const
{
    auto parts = addr.Components();
    if (parts.size() == 3) {
        if (parts[2].Name() != p2pName) return std::nullopt;
        auto id = PeerId::FromBytes(parts[2].Value());
        if (!id || *id != peer) return std::nullopt;
        parts.pop_back();
    }
    if (parts.size() != 2) return std::nullopt;
    if (parts[0].Name() != ip4 && parts[0].Name() != ip6) return std::nullopt;
    if (parts[1].Name() != tcpName) return std::nullopt;
    return Multiaddr::Join(parts);
}

Task<Result<transport::Dialled>> TcpTransport::Dial(Multiaddr addr, PeerId)
{
    const auto port = listenPort_ ? listenPort_(addr) : std::nullopt;
    auto raw = co_await tcp::Dial(std::move(addr), port);
    if (!raw) co_return raw.error();
    co_return transport::Dialled{(*raw)->LocalAddr(), *raw, std::nullopt};
}

}  // namespace p2p::tcp
