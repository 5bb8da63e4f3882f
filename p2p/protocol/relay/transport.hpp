// The relay transport: dials <relay address>/p2p/<relay>/p2p-circuit/p2p/<target> by asking the
// relay, over a direct connection to it, for a circuit to the target. The circuit is the raw
// stream the network upgrades with us as the initiator. Never through a relayed connection.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "p2p/network/network.hpp"
#include "p2p/peerstore/peerStore.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::relay {

// Our side of negotiating the hop protocol on a new stream to the relay: a relay that never
// answers must not hold the dial until the whole dial's limit.
constexpr std::chrono::seconds HopNegotiationTimeout{10};

// Methods run on the network thread.
class Transport final : public transport::Transport
{
public:
    // `net` and `store` outlive the transport (the network owns it).
    Transport(network::Network& net, peerstore::Store& store) : net_(net), store_(store) {}

    [[nodiscard]] std::string_view Name() const override { return "p2p-circuit"; }
    // Relayed addresses through exactly one relay whose target is `peer`, with the target's
    // /p2p/ part kept (added when the address ends in /p2p-circuit): the relay is asked for that
    // peer, and the connection's remote address names it.
    [[nodiscard]] std::optional<Multiaddr> CanDial(const Multiaddr& addr, const PeerId& peer) const override;
    // Errors: the relay connection's ("failed to dial <relay> ..."), "relayed connection to the
    // relay" when only such a one exists, the hop negotiation's (Errc::Timeout after
    // HopNegotiationTimeout), and relay::Connect's, a refusal named by its status.
    [[nodiscard]] Task<Result<transport::Dialled>> Dial(Multiaddr addr, PeerId peer) override;

private:
    // An open connection to the relay that does not itself go through a relay.
    [[nodiscard]] network::ConnectionPtr directConnection(const PeerId& relay) const;

    network::Network& net_;
    peerstore::Store& store_;
};

}  // namespace p2p::relay
