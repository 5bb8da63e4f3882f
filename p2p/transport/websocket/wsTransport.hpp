// The WebSocket transport for the dialler: ws and wss addresses to a raw connection for the
// upgrader.
#pragma once

#include <functional>
#include <optional>

#include "p2p/transport/transport.hpp"
#include "p2p/transport/websocket/dial.hpp"

namespace p2p::ws {

class WsTransport final : public transport::Transport
{
public:
    // The time limit of one attempt on an address: the dialler's own, so the dial's watchdog
    // closes its socket when the dialler gives up on the address.
    using AttemptTimeoutFunc = std::function<Clock::duration(const Multiaddr&)>;

    explicit WsTransport(AttemptTimeoutFunc attemptTimeout) : attemptTimeout_(std::move(attemptTimeout)) {}

    [[nodiscard]] std::string_view Name() const override { return "websocket"; }
    // Any address ParseAddress accepts whose /p2p/ part, if any, names `peer`; returned without
    // it. DNS names are accepted as well (Dial resolves them), but a dialler that resolves first
    // must keep a secure address's name with KeepServerName.
    [[nodiscard]] std::optional<Multiaddr> CanDial(const Multiaddr& addr, const PeerId& peer) const override;
    [[nodiscard]] Task<Result<transport::Dialled>> Dial(Multiaddr addr, PeerId peer) override;
    // A secure address's DNS name is kept as /sni (KeepServerName) for the certificate check.
    [[nodiscard]] Multiaddr BeforeResolving(const Multiaddr& addr) const override { return KeepServerName(addr); }

private:
    AttemptTimeoutFunc attemptTimeout_;
};

}  // namespace p2p::ws
