// The libp2p host: identity, listeners, connections, stream handlers by protocol ID, the protocol
// services every host runs (identify, ping), the address list, and closing. One io_context and
// one network thread per host.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/result.hpp"
#include "p2p/host/stream.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/multiaddr/peerInfo.hpp"
#include "p2p/network/keep.hpp"
#include "p2p/network/limits.hpp"
#include "p2p/peerstore/peerStore.hpp"
#include "p2p/protocol/autonat/verdict.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p {

using PeerStore = peerstore::Store;

// Called once per incoming stream that negotiated the handler's protocol, in a coroutine of its
// own on the network thread; the handler may co_await freely. The stream is reset when the host
// closes.
using StreamHandlerFunc = std::function<Task<void>(StreamPtr)>;

// Host options: an ordered list of settings. Create applies each default only where no earlier
// setting chose the same thing, so an empty field means "the default".
struct HostOptions
{
    // Where to listen; the node passes "/ip4/0.0.0.0/tcp/0". Empty: the defaults
    // "/ip4/0.0.0.0/tcp/0" and "/ip6/::/tcp/0".
    std::vector<Multiaddr> listenAddrs;
    // Security protocols offered, most preferred first. Empty: "/noise", then "/tls/1.0.0".
    std::vector<std::string> security;
    // The identify agent version. Empty: the program's module path and source revision.
    std::string agentVersion;
    // The resource manager's limits. None: scaled to this machine's memory and descriptor limit.
    std::optional<network::Limits> limits;
    // The connection manager's marks, grace period and interval. None: 160, 192, 60 s, 10 s.
    std::optional<network::ConnManagerConfig> connManager;
    // Makes each transport the dialler may choose besides TCP, WebSocket and QUIC (which come first),
    // on the network thread's executor.
    std::vector<std::function<transport::TransportPtr(const Executor&)>> transports;
    // Told what the host refuses to protect itself (connections refused for want of handshake
    // slots), rate-limited, on the network thread. None: not told.
    std::function<void(const std::string&)> notice;
    // Told once of each answer the host asked a peer for and could not use (an AutoNAT server's
    // malformed, unknown or missing answer), on the network thread. None: written to stderr.
    std::function<void(const std::string&)> warning;
};

// Told each change of the host's reachability verdict, on the network thread.
using ReachabilityFunc = std::function<void(autonat::Reachability)>;

// Dials that peers' reports start (peers named in a received list) run at most this many at
// once for the whole host, however many streams carry such reports. A list naming thousands of
// made-up peers at one victim's address then reaches the victim at this pace, one connection
// attempt per dial, instead of thousands at once; a real mesh joins at this pace quickly enough.
constexpr std::size_t MaxReportedDials = 8;

namespace host {
class Impl;
}

class Host : public std::enable_shared_from_this<Host>
{
public:
    // Creates the identity, starts listening and starts the network thread. Errors: "failed to
    // listen on any addresses: %s", the "privnet: ..." error when LIBP2P_FORCE_PNET=1. On error
    // nothing listens or runs. Any thread.
    [[nodiscard]] static Result<std::shared_ptr<Host>> Create(HostOptions options);
    // Closes the host if it is still open. Must not run on the network thread.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    [[nodiscard]] const PeerId& ID() const;                   // any thread
    [[nodiscard]] std::vector<Multiaddr> Addrs() const;       // any thread: the advertised addresses
    [[nodiscard]] PeerStore& Peerstore();                     // any thread (the store locks itself)
    [[nodiscard]] asio::any_io_executor GetExecutor() const;  // the network thread's executor
    [[nodiscard]] asio::any_io_executor Executor() const { return GetExecutor(); }
    [[nodiscard]] bool Closed() const;  // any thread
    // Whether peers can reach us, as the AutoNAT servers we asked agree (autonat::Verdict); Unknown
    // until enough of them do. Nothing in the host acts on it. Any thread.
    [[nodiscard]] autonat::Reachability Reachability() const;
    // Sets the function told of each change of Reachability (replacing an earlier one); none is
    // called after Close. Any thread; does nothing on a closed host.
    void OnReachability(ReachabilityFunc f);
    // The agent version a connected peer announced in identify, if any. Any thread.
    [[nodiscard]] std::optional<std::string> AgentVersion(const PeerId& peer) const;

    // The host's gate for dials that peers' reports start (MaxReportedDials slots), as opposed
    // to those the user asks for. Network thread only.
    [[nodiscard]] Slots& ReportedDials();
    // Marks the peer as worth keeping while the mark lives: when the connection manager trims,
    // marked peers are closed last. Network thread only; the mark is dropped there too.
    [[nodiscard]] network::KeepMarks::Mark KeepPeer(const PeerId& peer);

    // Registers (or replaces) the handler for `protocol` and tells connected peers through an
    // identify push. Any thread.
    void SetStreamHandler(std::string protocol, StreamHandlerFunc handler);
    // Removes the handler; pushes identify. Any thread.
    void RemoveStreamHandler(const std::string& protocol);

    // Records info.Addrs in the peer store for 2 minutes; returns at once if a connection to the
    // peer is open, else dials and returns once identify on the new connection has finished.
    // Network thread (co_await); cancelling midway is safe.
    [[nodiscard]] Task<Result<void>> Connect(PeerInfo info);
    // Connects first if needed and waits for identify; then opens a stream for the first of
    // `protocols` the peer supports: lazily when the peer store lists the protocol for the peer
    // (the proposal travels with the first write), else after full negotiation. Errors include
    // "protocols not supported: %v" and "connection failed". Network thread; cancelling is safe.
    [[nodiscard]] Task<Result<StreamPtr>> NewStream(PeerId peer, std::vector<std::string> protocols);

    // Closes every connection (local and remote streams read "stream reset"), stops listening,
    // cancels every task and joins the network thread. Idempotent; later network operations
    // fail with an error. Any thread except the network thread.
    [[nodiscard]] Result<void> Close();

    // Spawns a coroutine into the host's task group, so Close cancels it and waits for it.
    // Network thread only. Fails once the host is closing.
    template <typename T>
    [[nodiscard]] Result<void> Spawn(Task<T> task)
    {
        return p2p::Spawn(GetExecutor(), std::move(task), taskGroup());
    }

    // Internal: for the implementation only.
    struct Private
    {};
    Host(Private, std::unique_ptr<host::Impl> impl);
    [[nodiscard]] host::Impl& GetImpl() { return *impl_; }

private:
    [[nodiscard]] TaskGroup& taskGroup();

    std::unique_ptr<host::Impl> impl_;
};

using HostPtr = std::shared_ptr<Host>;

}  // namespace p2p
