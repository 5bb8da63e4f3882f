// The stop service: serves "/libp2p/circuit/relay/0.2.0/stop", so a relay can hand us circuits
// from peers that cannot dial us directly. Each accepted circuit is upgraded with us as the
// responder and joins the network like an inbound connection. We make no reservations ourselves
// and relay for nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "p2p/base/async.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/network/limits.hpp"
#include "p2p/protocol/service.hpp"
#include "p2p/upgrade/upgrade.hpp"

namespace p2p::relay {

// Circuits one relay may have open to us at once, in their handshake or established: a relay
// serves a few peers who want to reach us, and one relay must not be able to fill our connection
// slots with circuits.
constexpr std::size_t MaxCircuitsPerRelay = 16;
// Circuits through all relays at once: half the smallest connection limit, so circuits that many
// relays hand us together never crowd out direct connections.
constexpr std::size_t MaxCircuits = network::FloorConnections / 2;

// Network thread only.
class StopService
{
public:
    // Registers the stop handler with `host`, which outlives the service. Circuits are upgraded
    // with `upgrade` (our identity and security protocols).
    StopService(protocol::HostCore& host, upgrade::Config upgrade);
    StopService(const StopService&) = delete;
    StopService& operator=(const StopService&) = delete;

private:
    Task<void> serve(protocol::Inbound in);
    // Takes a circuit's place for the relay; false when a bound is reached.
    bool admit(const PeerId& relay);
    void release(const PeerId& relay);
    void onEvent(const protocol::HostEvent& event);

    protocol::HostCore& host_;
    upgrade::Config upgrade_;
    std::unordered_map<PeerId, std::size_t> perRelay_;
    std::size_t total_ = 0;
    // The relay of each open circuit connection, by connection ID: its place is given back when
    // the connection closes.
    std::unordered_map<std::uint64_t, PeerId> open_;
    protocol::Subscription events_;
};

}  // namespace p2p::relay
