// Memory that peers make the node hold above the muxer (a stream user's buffered lines and
// pending writes), charged to the resource manager's scopes: the stream's, its connection's, its
// peer's and the node's. The muxer bounds what it buffers itself (a receive window per stream);
// these charges bound what the protocols on top keep. Network thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/network/limits.hpp"

namespace p2p::network {

class MemoryLedger;

// What one user of one stream holds (a reader's line, a writer's pending bytes). Dropping it
// frees its charge. The default one is charged to nobody and always grows: streams outside a
// host, such as tests' in-memory pipes. It may outlive its ledger.
class Reservation
{
public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    // Sets what is held to `bytes`. Growing fails with NetErrc::ResourceLimit ("resource limit
    // exceeded: memory of peer <id> (limit <n>)" or "...: memory (limit <n>)"), still holding
    // what it held, when the connection, the peer or the node would pass its limit; the holder
    // then frees the memory it meant to take and resets its stream. Shrinking always succeeds.
    [[nodiscard]] Result<void> Resize(std::size_t bytes);
    [[nodiscard]] std::size_t Held() const { return held_; }

private:
    friend class MemoryLedger;
    Reservation(std::weak_ptr<MemoryLedger> ledger, PeerId peer, std::uint64_t connection)
        : ledger_(std::move(ledger)), peer_(std::move(peer)), connection_(connection)
    {}

    std::weak_ptr<MemoryLedger> ledger_;
    PeerId peer_;
    std::uint64_t connection_ = 0;
    std::size_t held_ = 0;
};

// The charges of all streams, by connection and by peer. Each connection has one peer, so its
// share is its peer's: however many connections and streams a peer opens, together they hold
// at most Limits::bufferMemoryPerPeer, and all peers together at most Limits::bufferMemory.
class MemoryLedger : public std::enable_shared_from_this<MemoryLedger>
{
public:
    explicit MemoryLedger(const Limits& limits) : total_(limits.bufferMemory), perPeer_(limits.bufferMemoryPerPeer) {}

    // A reservation for one user of a stream of `peer` on connection `connection`, holding nothing.
    [[nodiscard]] Reservation Open(const PeerId& peer, std::uint64_t connection);

    [[nodiscard]] std::uint64_t Held() const { return held_; }
    [[nodiscard]] std::uint64_t Held(const PeerId& peer) const;
    [[nodiscard]] std::uint64_t HeldOnConnection(std::uint64_t connection) const;

private:
    friend class Reservation;
    [[nodiscard]] Result<void> grow(const PeerId& peer, std::uint64_t connection, std::uint64_t bytes);
    void shrink(const PeerId& peer, std::uint64_t connection, std::uint64_t bytes);

    const std::uint64_t total_, perPeer_;
    std::uint64_t held_ = 0;
    std::unordered_map<PeerId, std::uint64_t> byPeer_;
    std::unordered_map<std::uint64_t, std::uint64_t> byConnection_;
};

}  // namespace p2p::network
