// The WebSocket transport for the dialler.
#include "p2p/transport/websocket/wsTransport.hpp"

namespace p2p::ws {

std::optional<Multiaddr> WsTransport::CanDial(const Multiaddr& addr, const PeerId& peer) const
{
    auto parsed = ParseAddress(addr);
    if (!parsed || !transport::NamesPeerOrNone(addr, peer)) return std::nullopt;
    return parsed->transport;
}

Task<Result<transport::Dialled>> WsTransport::Dial(Multiaddr addr, PeerId)
{
    DialOptions options;
    if (attemptTimeout_) options.timeout = attemptTimeout_(addr);
    auto conn = co_await ws::Dial(addr, options);
    if (!conn) co_return conn.error();
    co_return transport::Dialled{(*conn)->LocalAddr(), *conn, std::nullopt};
}

}  // namespace p2p::ws
