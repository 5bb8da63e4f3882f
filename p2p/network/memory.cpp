// Memory charges of stream users against the connection, peer and node scopes.
#include "p2p/network/memory.hpp"

#include "p2p/base/format.hpp"
#include "p2p/network/error.hpp"

namespace p2p::network {

// Charges buffered bytes to the node, the peer and the connection. A Reservation remembers its own
// amount and passes only the change to MemoryLedger's grow or shrink; moving it hands the charge
// over, and destroying it resizes to zero. The ledger is held weakly, so a charge needs no ledger
// to end.
Reservation::Reservation(Reservation&& other) noexcept
    : ledger_(std::move(other.ledger_)), peer_(std::move(other.peer_)), connection_(other.connection_),
      held_(other.held_)
{
    other.ledger_.reset();
    other.held_ = 0;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept
{
    // The old charge is returned while the fields still say whose it is. Without this test a
    // self-move would drop the charge.
    if (this != &other) {
        (void)Resize(0);
        ledger_ = std::move(other.ledger_);
        peer_ = std::move(other.peer_);
        connection_ = other.connection_;
        held_ = other.held_;
        other.ledger_.reset();
        other.held_ = 0;
    }
    return *this;
}

Reservation::~Reservation() { (void)Resize(0); }

Result<void> Reservation::Resize(std::size_t bytes)
{
    auto ledger = ledger_.lock();
    if (!ledger) {
        held_ = bytes;
        return {};
    }
    // Going from 100 to 300 bytes asks for 200 more; a refusal returns before held_ changes.
    if (bytes > held_) {
        if (auto grown = ledger->grow(peer_, connection_, bytes - held_); !grown) return grown.error();
    } else if (bytes < held_) {
        ledger->shrink(peer_, connection_, held_ - bytes);
    }
    held_ = bytes;
    return {};
}

Reservation MemoryLedger::Open(const PeerId& peer, std::uint64_t connection)
{
    // The ledger must be owned by a shared_ptr, or this weak pointer is empty and nothing is
    // charged.
    return Reservation(weak_from_this(), peer, connection);
}

Result<void> MemoryLedger::grow(const PeerId& peer, std::uint64_t connection, std::uint64_t bytes)
{
    // Both limits are tested before any count changes, so a refusal has nothing to undo. Reaching
    // a limit exactly is allowed.
    const std::uint64_t peerHeld = Held(peer);
    if (peerHeld + bytes > perPeer_)
        return Error(make_error_code(NetErrc::ResourceLimit),
                     Sprintf("resource limit exceeded: memory of peer %s (limit %d)", peer, perPeer_));
    if (held_ + bytes > total_)
        return Error(make_error_code(NetErrc::ResourceLimit),
                     Sprintf("resource limit exceeded: memory (limit %d)", total_));
    held_ += bytes;
    byPeer_[peer] += bytes;
    byConnection_[connection] += bytes;
    return {};
}

void MemoryLedger::shrink(const PeerId& peer, std::uint64_t connection, std::uint64_t bytes)
{
    held_ -= bytes;
    // An entry that falls to zero is erased, so the maps hold only peers and connections with
    // charges.
    if (auto it = byPeer_.find(peer); it != byPeer_.end() && (it->second -= bytes) == 0) byPeer_.erase(it);
    if (auto it = byConnection_.find(connection); it != byConnection_.end() && (it->second -= bytes) == 0)
        byConnection_.erase(it);
}

std::uint64_t MemoryLedger::Held(const PeerId& peer) const
{
    auto it = byPeer_.find(peer);
    return it == byPeer_.end() ? 0 : it->second;
}

std::uint64_t MemoryLedger::HeldOnConnection(std::uint64_t connection) const
{
    auto it = byConnection_.find(connection);
    return it == byConnection_.end() ? 0 : it->second;
}

}  // namespace p2p::network
