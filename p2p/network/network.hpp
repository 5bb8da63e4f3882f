// The swarm: listeners, the connections by peer, the accept loop with its upgrades, inbound
// stream dispatch, the dialer over the registered transports and the connection manager.
// Network thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/base/muxedConn.hpp"
#include "p2p/network/dial.hpp"
#include "p2p/network/keep.hpp"
#include "p2p/network/limits.hpp"
#include "p2p/network/memory.hpp"
#include "p2p/peerstore/peerStore.hpp"
#include "p2p/transport/tcp/tcp.hpp"
#include "p2p/transport/transport.hpp"
#include "p2p/upgrade/upgrade.hpp"

namespace p2p::network {

// An inbound connection has this long, from accept to a running yamux session.
constexpr std::chrono::seconds InboundHandshakeTimeout{15};
// Inbound handshakes in progress from one source address (IPv4 /32, IPv6 /64, where one host
// or one site usually sits): a real peer needs one at a time and a NAT or a machine of test
// nodes a few, so a quarter of the node's slots (Limits::inboundHandshakes) is plenty, and one
// address of silent sockets can never hold them all. More from that address are refused at once.
constexpr std::size_t MaxInboundHandshakesPerAddress = 16;
// Refused inbound connections are reported at most once per this interval, with their count:
// a flood must not become a flood of log lines.
constexpr std::chrono::seconds RefusedReportInterval{10};
// On close, connections and tasks get this long to end.
constexpr std::chrono::seconds CloseTimeout{5};
// On close, tasks first get this long to end by themselves, as their streams read "stream
// reset" (so stream users see the reset rather than a cancellation), before they are cancelled.
constexpr std::chrono::seconds CloseGrace{1};
// What the connection manager knows of a connected peer.
struct PeerConnections
{
    PeerId peer;
    Clock::time_point firstSeen;
    std::size_t connections = 0;
    // Marked as worth keeping (KeepMarks) by a layer above.
    bool kept = false;
};
// The peers whose connections a trim pass closes: none below highWater connections in all;
// else peers first seen at least gracePeriod ago until at most lowWater connections of such
// peers remain: unmarked peers before marked ones, and among equals the newest first.
[[nodiscard]] std::vector<PeerId> PeersToTrim(std::vector<PeerConnections> peers, Clock::time_point now,
                                              const ConnManagerConfig& config = {});

enum class Direction
{
    Inbound,
    Outbound,
};

// One secured, multiplexed connection. Shared by the network and the tasks that use it.
struct Connection
{
    Connection(transport::Secured secured, const Executor& executor)
        : muxer(std::move(secured.conn)), remotePeer(std::move(secured.remotePeer)),
          remoteKey(std::move(secured.remoteKey)), security(std::move(secured.security)), identifyDone(executor)
    {}

    MuxedConnPtr muxer;
    PeerId remotePeer;
    PublicKey remoteKey;
    Multiaddr localAddr;
    Multiaddr remoteAddr;
    Direction direction = Direction::Inbound;
    std::string security;
    Clock::time_point opened = Clock::now();
    std::uint64_t id = 0;
    // Set by the host once its identify request on this connection ended (well or not).
    bool identified = false;
    Notifier identifyDone;

    [[nodiscard]] bool Closed() const { return muxer->Closed(); }
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct Config
{
    upgrade::Config upgrade;  // identity key and security protocols
    PeerId self;
    peerstore::Store* store = nullptr;  // outlives the network
    std::optional<Limits> limits;       // none: DefaultLimits()
    ConnManagerConfig connManager;
    // Told, rate-limited, when inbound connections were refused for want of handshake slots.
    // Network thread.
    std::function<void(const std::string&)> notice;
};

class Network
{
public:
    // Called for each new connection and each closed one, on the network thread.
    using ConnFunc = std::function<void(const ConnectionPtr&)>;
    // Serves one inbound stream; runs on a task of its own.
    using StreamFunc = std::function<Task<void>(ConnectionPtr, ByteStreamPtr)>;

    Network(Executor executor, Config config);
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    void OnConnected(ConnFunc f) { onConnected_ = std::move(f); }
    void OnDisconnected(ConnFunc f) { onDisconnected_ = std::move(f); }
    void OnStream(StreamFunc f) { onStream_ = std::move(f); }

    // Adds a transport the dialler may choose; earlier ones are asked first. TCP is there from
    // the start.
    void AddTransport(transport::TransportPtr transport) { transports_.push_back(std::move(transport)); }

    // Opens a listener per address (synchronously). Fails with "failed to listen on any
    // addresses: [<errors>]" when none opened; then nothing listens.
    [[nodiscard]] Result<void> Listen(const std::vector<Multiaddr>& addrs);
    // The listeners' bound addresses.
    [[nodiscard]] std::vector<Multiaddr> ListenAddrs() const;
    // Starts the accept loops and the connection manager.
    void Start();

    // Adds an inbound connection that was secured and multiplexed elsewhere (a circuit a relay
    // handed us): it joins like one accepted by a listener, under the same limits.
    // Errors: "network closed", "resource limit exceeded: ..." (the session is then closed).
    [[nodiscard]] Result<ConnectionPtr> AddInbound(transport::Secured secured, const Multiaddr& local,
                                                   const Multiaddr& remote);

    // A connection to the peer: an open one, else a new dial (joining one in progress). Errors:
    // "dial to self attempted", "no addresses", "no good addresses", "failed to dial ...".
    // Cancelling the caller is safe: the dial goes on for others.
    [[nodiscard]] Task<Result<ConnectionPtr>> DialPeer(PeerId peer);

    // Opens a stream on `conn`, counted against the stream limits while it lives. Errors:
    // "resource limit exceeded: ..." and the muxer's. Cancelling is safe.
    [[nodiscard]] Task<Result<ByteStreamPtr>> OpenStream(ConnectionPtr conn);
    [[nodiscard]] const Limits& GetLimits() const { return limits_; }
    [[nodiscard]] const StreamLedger& Streams() const { return *ledger_; }
    // The charges of stream users' buffers. Network thread.
    [[nodiscard]] MemoryLedger& Memory() { return *memory_; }
    [[nodiscard]] const std::shared_ptr<MemoryLedger>& MemoryPtr() const { return memory_; }

    // The most recent open connection to the peer, if any.
    [[nodiscard]] ConnectionPtr BestConnection(const PeerId& peer) const;
    [[nodiscard]] bool Connected(const PeerId& peer) const { return BestConnection(peer) != nullptr; }
    [[nodiscard]] std::vector<ConnectionPtr> Connections() const;
    [[nodiscard]] std::size_t ConnectionCount() const;

    // Marks on peers worth keeping, which the connection manager closes last. Network thread.
    [[nodiscard]] KeepMarks& Keep() { return keep_; }

    // Runs one connection-manager pass now (the periodic task calls it too).
    void TrimConnections(Clock::time_point now);

    // Closes listeners and connections, cancels every task and waits for their end.
    [[nodiscard]] Task<void> Close();
    [[nodiscard]] bool Closed() const { return closed_; }

private:
    struct PendingDial
    {
        explicit PendingDial(const Executor& e) : done(e) {}
        Notifier done;
        std::optional<Result<ConnectionPtr>> result;
    };

    // An inbound connection in its handshake, by source address; `counted` until it ends or
    // yields its slot to a newcomer.
    struct Handshake
    {
        std::string source;
        tcp::ConnPtr raw;
        bool counted = true;
    };
    using HandshakeList = std::list<Handshake>;

    Task<void> acceptLoop(tcp::Listener* listener);
    Task<void> inboundHandshake(tcp::ConnPtr raw, HandshakeList::iterator entry);
    // Takes a handshake slot for raw, or refuses it (nullopt): at most
    // MaxInboundHandshakesPerAddress per source address; when all slots are taken, the oldest
    // handshake of another address yields its slot.
    std::optional<HandshakeList::iterator> admitHandshake(const tcp::ConnPtr& raw);
    void releaseHandshake(HandshakeList::iterator entry);
    // An inbound connection under the per-peer limit (the total was checked before).
    Result<ConnectionPtr> addInbound(transport::Secured secured, const Multiaddr& local, const Multiaddr& remote);
    void reportRefused(const Multiaddr& remote);
    Task<void> streamLoop(ConnectionPtr conn);
    Task<void> serveStream(ConnectionPtr conn, ByteStreamPtr stream);
    Task<void> trimLoop();
    Task<void> dialTask(PeerId peer, std::shared_ptr<PendingDial> pending);
    Task<Result<ConnectionPtr>> dialAddrs(PeerId peer);
    Task<Result<std::vector<Multiaddr>>> resolve(const Multiaddr& addr);
    Task<Result<ConnectionPtr>> dialOne(PeerId peer, DialTarget target);
    ConnectionPtr addConnection(transport::Secured secured, const Multiaddr& local, const Multiaddr& remote,
                                Direction d);
    void removeConnection(const ConnectionPtr& conn);
    [[nodiscard]] std::optional<unsigned short> listenPort(const Multiaddr& addr) const;

    Executor executor_;
    Config config_;
    TaskGroup group_;
    // Dials: on Close their callers are told at once, so they are cancelled without a grace.
    TaskGroup dialGroup_;
    asio::steady_timer trimTimer_;
    std::vector<std::unique_ptr<tcp::Listener>> listeners_;
    std::vector<transport::TransportPtr> transports_;
    std::unordered_map<PeerId, std::vector<ConnectionPtr>> conns_;
    std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dials_;
    std::unordered_map<PeerId, Clock::time_point> firstSeen_;
    Backoff backoff_;
    KeepMarks keep_;
    ConnFunc onConnected_, onDisconnected_;
    StreamFunc onStream_;
    std::size_t handshakes_ = 0;
    HandshakeList handshakeList_;  // oldest first
    std::unordered_map<std::string, std::size_t> handshakesBySource_;
    std::size_t refused_ = 0;
    std::optional<Clock::time_point> lastRefusedReport_;
    std::size_t pendingAttempts_ = 0;
    std::uint64_t nextId_ = 1;
    Limits limits_;
    std::shared_ptr<StreamLedger> ledger_;
    std::shared_ptr<MemoryLedger> memory_;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace p2p::network
