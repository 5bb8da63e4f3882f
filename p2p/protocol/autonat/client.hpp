// The AutoNAT client service: asks connected peers that serve AutoNAT to dial us back at our
// addresses, and keeps the reachability verdict their answers add up to. Client only: it
// registers no handler, so identify never lists the protocol as ours.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/protocol/autonat/message.hpp"
#include "p2p/protocol/autonat/verdict.hpp"
#include "p2p/protocol/service.hpp"

namespace p2p::autonat {

// Time for one request: stream, negotiation, the server's dial-backs and its answer. A server
// dials our addresses in turn, each within a dial limit of its own (15 s here and in go), and go
// clients give the whole exchange 60 s: so do we, or a slow but honest answer is lost.
constexpr std::chrono::seconds RequestTimeout{60};
// How long a server's answer stands before it is asked again: reachability changes rarely, and
// each request costs the server dials. A change of our address list asks again at once.
constexpr std::chrono::minutes RecheckInterval{15};
// Requests running at once, over all peers: as many as one verdict needs. Each answer costs the
// server a dial and us an inbound connection within our limits, so a host with many servers
// connected does not let them all dial at once; the rest are asked on the next ticks.
constexpr std::size_t MaxRequestsInFlight = AgreeingServers;
// Close gives running requests this long to end after cancelling them.
constexpr std::chrono::seconds StopTimeout{5};

// Told one line for each answer that could not be used. Network thread.
using LogFunc = std::function<void(const std::string&)>;
// Told each new verdict. Network thread.
using ReachabilityFunc = std::function<void(Reachability)>;

struct Config
{
    Clock::duration requestTimeout = RequestTimeout;
    Clock::duration recheckInterval = RecheckInterval;
    LogFunc log;  // none: nothing is told
};

// Network thread only, except where noted.
class Client
{
public:
    // Subscribes to `host`'s events, which outlives the client. A peer is asked once identify on
    // a direct connection to it has listed ProtocolId, then again each recheckInterval while
    // connected, and at once after our address list changed; at most one request per peer runs
    // at a time, and at most MaxRequestsInFlight in all. A request carries our peer ID and those
    // of our addresses that the server could reach (peerstore::FilterByRemote as seen from its
    // connection: only public ones for a public server); with none, nothing is asked. Relayed
    // connections are never used: the server would see the relay, not us.
    Client(protocol::HostCore& host, Config config);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The verdict so far. Any thread.
    [[nodiscard]] Reachability Current() const { return current_.load(); }
    // Sets the function told of each change of the verdict (replacing an earlier one).
    void OnChange(ReachabilityFunc f) { onChange_ = std::move(f); }
    // Starts no more requests, cancels the running ones and waits for their end (at most
    // StopTimeout). Cancelling it midway is safe.
    [[nodiscard]] Task<void> Stop();

private:
    void onEvent(const protocol::HostEvent& event);
    void consider(const network::ConnectionPtr& conn);
    void considerAll();
    Task<void> ask(network::ConnectionPtr conn, std::vector<Multiaddr> addrs);
    Task<Result<DialResponse>> exchange(network::ConnectionPtr conn, std::vector<Multiaddr> addrs);

    protocol::HostCore& host_;
    Config config_;
    PeerId self_;
    TaskGroup tasks_;
    Verdict verdict_;
    std::atomic<Reachability> current_{Reachability::Unknown};
    ReachabilityFunc onChange_;
    std::unordered_set<PeerId> inFlight_;
    // When each peer was last asked; entries older than recheckInterval are dropped on ticks, so
    // the map holds at most the peers asked within that time.
    std::unordered_map<PeerId, Clock::time_point> asked_;
    bool stopped_ = false;
    protocol::Subscription events_;
};

}  // namespace p2p::autonat
