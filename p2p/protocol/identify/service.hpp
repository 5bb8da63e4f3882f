// The identify service: asks each new connection's peer who it is, answers the same question,
// pushes our changes to connected peers and takes in theirs, counts where peers see us (observed
// addresses) and remembers connected peers' agent versions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "p2p/protocol/identify/identify.hpp"
#include "p2p/protocol/identify/observed.hpp"
#include "p2p/protocol/service.hpp"

namespace p2p::identify {

class Service
{
public:
    // Registers the identify and push handlers with `host` and subscribes to its events.
    // `host` outlives the service.
    Service(protocol::HostCore& host, std::string agentVersion);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Waits until identify on `conn` ended (well or not) or the connection closed.
    [[nodiscard]] static Task<void> WaitIdentified(network::ConnectionPtr conn);
    // The agent version a connected peer announced, if any. Any thread.
    [[nodiscard]] std::optional<std::string> AgentVersion(const PeerId& peer) const;

private:
    void onEvent(const protocol::HostEvent& event);
    LocalInfo localInfo() const;
    Task<void> ask(network::ConnectionPtr conn);
    Task<void> answer(protocol::Inbound in);
    Task<void> receivePush(protocol::Inbound in);
    void pushAll();
    Task<void> pushTo(network::ConnectionPtr conn);
    void consume(const network::ConnectionPtr& conn, const Message& message, Kind kind);
    void observe(const network::ConnectionPtr& conn, const Multiaddr& seen);

    protocol::HostCore& host_;
    const std::string agentVersion_;
    ObservedAddrs observed_;
    std::map<std::uint64_t, bool> pushing_;  // connection id -> another push wanted
    protocol::Subscription events_;

    // Host::AgentVersion asks from any thread (the GUI's among them) while the network thread
    // writes; the lock is held only to copy a string in or out. Entries go with a peer's last
    // connection, so the map is bounded by the connection limits.
    mutable std::mutex agentMutex_;
    std::unordered_map<PeerId, std::string> agents_;
};

}  // namespace p2p::identify
