// Splitting and joining relayed addresses.
#include "p2p/protocol/relay/address.hpp"

#include <algorithm>
#include <vector>

#include "p2p/protocol/relay/error.hpp"

namespace p2p::relay {
namespace {

bool isCircuit(const Component& c) { return c.Code() == protocol::P2pCircuit; }

Error notRelayed(std::string_view why)
{
    return Error(make_error_code(RelayErrc::NotRelayed), "not a relayed address: " + std::string(why));
}

}  // namespace

bool IsRelayed(const Multiaddr& address)
{
    return std::ranges::any_of(address.Components(), isCircuit);
}

Result<RelayedAddr> SplitRelayedAddr(const Multiaddr& address)
{
    const std::vector<Component> parts = address.Components();
    const auto circuits = std::ranges::count_if(parts, isCircuit);
    if (circuits > 1) return Error(make_error_code(RelayErrc::NestedRelay));
    if (circuits == 0) return notRelayed("no /p2p-circuit");
    const auto at = static_cast<std::size_t>(std::ranges::find_if(parts, isCircuit) - parts.begin());
    if (at == 0 || parts[at - 1].Code() != protocol::P2p) return notRelayed("no /p2p/<relay> before /p2p-circuit");
    if (at + 2 != parts.size() || parts[at + 1].Code() != protocol::P2p)
        return notRelayed("/p2p-circuit not followed by exactly /p2p/<target>");
    auto relay = PeerId::FromBytes(parts[at - 1].Value());
    auto target = PeerId::FromBytes(parts[at + 1].Value());
    // Multiaddr accepts only valid IDs in /p2p/ components, so these hold; checked all the same.
    if (!relay || !target) return notRelayed("invalid peer ID");
    if (*relay == *target) return notRelayed("the relay is the target");
    return RelayedAddr{.relayAddr = Multiaddr::Join(std::span(parts).first(at - 1)),
                       .relay = std::move(*relay),
                       .target = std::move(*target)};
}

Result<Multiaddr> JoinRelayedAddr(const RelayedAddr& parts)
{
    auto relay = Multiaddr::FromPeerId(parts.relay);
    if (!relay) return relay.error();
    auto target = Multiaddr::FromPeerId(parts.target);
    if (!target) return target.error();
    auto circuit = Multiaddr::Parse("/p2p-circuit");
    if (!circuit) return circuit.error();
    return parts.relayAddr.Encapsulate(*relay).Encapsulate(*circuit).Encapsulate(*target);
}

}  // namespace p2p::relay
