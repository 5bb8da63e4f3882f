// The TCP transport for the dialler: /ip4|ip6/<ip>/tcp/<port> to a raw connection for the
// upgrader.
#pragma once

#include <functional>
#include <optional>

#include "p2p/transport/tcp/tcp.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::tcp {

class TcpTransport final : public transport::Transport
{
public:
    // Our listening port for the address's IP family, if we listen on one: outgoing connections
    // leave from it (see Dial).
    using ListenPortFunc = std::function<std::optional<unsigned short>(const Multiaddr&)>;

    explicit TcpTransport(ListenPortFunc listenPort) : listenPort_(std::move(listenPort)) {}

    [[nodiscard]] std::string_view Name() const override { return "tcp"; }
    // /ip4|ip6/<ip>/tcp/<port>, optionally followed by /p2p/<peer>; nothing else.
    [[nodiscard]] std::optional<Multiaddr> CanDial(const Multiaddr& addr, const PeerId& peer) const override;
    [[nodiscard]] Task<Result<transport::Dialled>> Dial(Multiaddr addr, PeerId peer) override;

private:
    ListenPortFunc listenPort_;
};

}  // namespace p2p::tcp
