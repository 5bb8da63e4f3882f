// Relayed addresses: <relay address>/p2p/<relay>/p2p-circuit/p2p/<target>.
#pragma once

#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::relay {

struct RelayedAddr
{
    Multiaddr relayAddr;  // how to reach the relay, without /p2p/<relay>; empty when not given
    PeerId relay;
    PeerId target;

    friend bool operator==(const RelayedAddr&, const RelayedAddr&) = default;
};

// Whether the address goes through a relay (has a /p2p-circuit component).
[[nodiscard]] bool IsRelayed(const Multiaddr& address);

// Splits a relayed address. Errors: RelayErrc::NestedRelay when it has more than one
// /p2p-circuit (we never relay over a relayed connection); RelayErrc::NotRelayed when it has
// none, when /p2p-circuit is not preceded by /p2p/<relay> and followed by exactly /p2p/<target>,
// or when relay and target are the same peer.
[[nodiscard]] Result<RelayedAddr> SplitRelayedAddr(const Multiaddr& address);

// The address SplitRelayedAddr reads back: the remote address of a connection through the relay.
[[nodiscard]] Result<Multiaddr> JoinRelayedAddr(const RelayedAddr& parts);

}  // namespace p2p::relay
