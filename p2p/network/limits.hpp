// Resource limits: how many connections, handshakes and streams the node takes on at once, scaled
// to the machine, and the connection manager's marks. Every peer can make us spend sockets, memory and tasks; these bounds keep that
// finite. Beyond them connections and streams are refused with "resource limit exceeded".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"

namespace p2p::network {

// The node takes at most this share (1/N) of the machine's memory for its connections' and
// streams' buffers, and never less than MinMemoryShare (small machines) nor more than
// MaxMemoryShare (a desktop node has no use for more).
constexpr std::uint64_t MemoryShareDivisor = 8;
constexpr std::uint64_t MinMemoryShare = std::uint64_t{128} << 20;
constexpr std::uint64_t MaxMemoryShare = std::uint64_t{4} << 30;
// What one connection may hold before any stream: secure-channel frames and the muxer's queues.
constexpr std::uint64_t ConnectionMemory = std::uint64_t{1} << 20;
// What one stream may hold: a full receive window.
constexpr std::uint64_t StreamMemory = 256 * 1024;
// Buffers above the muxer (protocols' partial lines and pending writes) of all peers together
// get this share (1/N) of the node's memory share; the rest is what connections and streams hold
// below them (ConnectionMemory, StreamMemory).
constexpr std::uint64_t BufferShareDivisor = 4;
// What one peer, however many connections and streams it opens, may make us hold in such
// buffers. A DNN line may be up to 4 MiB, so this admits one longest line arriving at a time,
// with room for our own line to the peer and the streams' few KiB of fixed buffers; a second long
// line at once is refused instead of multiplying memory by the peer's stream count.
constexpr std::uint64_t PeerBufferMemory = std::uint64_t{8} << 20;
// Connections of all peers: also at most half the file-descriptor limit (the rest is left to
// dials, listeners and the application), within these bounds.
constexpr std::size_t FloorConnections = 64;
constexpr std::size_t CeilConnections = 4096;
// Streams of all connections, within these bounds.
constexpr std::size_t FloorStreams = 256;
constexpr std::size_t CeilStreams = 16384;
// One peer gets at most 1/N of the node's streams, within these bounds.
constexpr std::size_t PeerStreamsDivisor = 8;
constexpr std::size_t FloorStreamsPerPeer = 64;
constexpr std::size_t CeilStreamsPerPeer = 1024;

struct Limits
{
    // Open connections plus inbound handshakes and dials in progress, all peers together.
    std::size_t connections = FloorConnections;
    // Connections to one peer: two nodes dialling each other at once make two; more is waste.
    std::size_t connectionsPerPeer = 8;
    // Inbound connections still in their security handshake: a flood of half-open handshakes
    // must not hold every task and socket.
    std::size_t inboundHandshakes = 64;
    // Outgoing address attempts of the whole node running at once (each a socket and a handshake).
    std::size_t pendingDials = 256;
    // Open streams, both directions, all connections together, and those of one peer.
    std::size_t streams = FloorStreams;
    std::size_t streamsPerPeer = FloorStreamsPerPeer;
    // Inbound streams of one connection that are open, whether their handler still runs or
    // handed them on (the muxer holds at most as many streams per connection anyway).
    std::size_t inboundStreamsPerConnection = 256;
    // Bytes held in buffers above the muxer (MemoryLedger), all peers together and one peer.
    std::uint64_t bufferMemory = MinMemoryShare / BufferShareDivisor;
    std::uint64_t bufferMemoryPerPeer = PeerBufferMemory;
};

// Connection manager: every TrimInterval, when HighWater or more connections are open, close
// whole peers first seen at least GracePeriod ago until at most LowWater of theirs remain.
constexpr std::size_t LowWater = 160;
constexpr std::size_t HighWater = 192;
constexpr std::chrono::seconds TrimInterval{10};
constexpr std::chrono::seconds GracePeriod{60};

// The connection manager's settings; the defaults above unless a test needs a small node.
struct ConnManagerConfig
{
    std::size_t lowWater = LowWater;
    std::size_t highWater = HighWater;
    Clock::duration gracePeriod = GracePeriod;
    Clock::duration interval = TrimInterval;
};

// The limits for a machine with `memoryBytes` of memory and a file-descriptor limit of
// `fileDescriptors`.
[[nodiscard]] Limits ScaledLimits(std::uint64_t memoryBytes, std::uint64_t fileDescriptors);
// The limits for this machine: its physical memory and this process's RLIMIT_NOFILE.
[[nodiscard]] Limits DefaultLimits();

// Open streams of the node, of each peer and, inbound, of each connection, against the limits.
// Thread-safe, hence its mutex: a stream may be dropped on any thread (a handler may hand it to
// another, and a host's owner drops what its handlers held after the network thread ended).
class StreamLedger : public std::enable_shared_from_this<StreamLedger>
{
public:
    explicit StreamLedger(const Limits& limits)
        : total_(limits.streams), perPeer_(limits.streamsPerPeer),
          inboundPerConnection_(limits.inboundStreamsPerConnection)
    {}

    // Wraps `stream` so that it counts as one of `peer`'s open streams until it is dropped. Fails
    // with NetErrc::ResourceLimit ("resource limit exceeded: ...") when a limit is reached; the
    // caller then resets the stream.
    [[nodiscard]] Result<ByteStreamPtr> Admit(const PeerId& peer, ByteStreamPtr stream);
    // The same for a stream the peer opened on connection `connection` (the network's connection
    // ID), which also counts as one of that connection's inbound streams until it is dropped.
    [[nodiscard]] Result<ByteStreamPtr> AdmitInbound(const PeerId& peer, std::uint64_t connection,
                                                     ByteStreamPtr stream);
    // Whether one more stream of `peer` would be admitted now (without taking it).
    [[nodiscard]] Result<void> Check(const PeerId& peer) const;

    [[nodiscard]] std::size_t Open() const;
    [[nodiscard]] std::size_t Open(const PeerId& peer) const;
    [[nodiscard]] std::size_t OpenInbound(std::uint64_t connection) const;

private:
    friend class LedgerStream;
    [[nodiscard]] Result<void> checkLocked(const PeerId& peer) const;
    void release(const PeerId& peer, std::optional<std::uint64_t> connection);

    const std::size_t total_, perPeer_, inboundPerConnection_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::unordered_map<PeerId, std::size_t> byPeer_;
    std::unordered_map<std::uint64_t, std::size_t> inboundByConnection_;
};

}  // namespace p2p::network
