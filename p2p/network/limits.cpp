// Resource limits scaled to the machine, and the ledger of open streams.
#include "p2p/network/limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "p2p/base/format.hpp"
#include "p2p/network/error.hpp"

namespace p2p::network {

// Derives the node's limits from memory and file descriptors, and counts open streams against
// them. DefaultLimits reads the machine's figures and passes them to ScaledLimits. StreamLedger
// takes its stream limits from such a result; Admit and AdmitInbound check and count a stream,
// then wrap it in a LedgerStream, whose destructor calls release to undo the same counts. One
// mutex guards the total and both maps, so they change together.
Limits ScaledLimits(std::uint64_t memoryBytes, std::uint64_t fileDescriptors)
{
    // With 16 GiB the share is 2 GiB; unknown memory, passed as 0, gets the 128 MiB minimum.
    const std::uint64_t share = std::clamp(memoryBytes / MemoryShareDivisor, MinMemoryShare, MaxMemoryShare);
    auto bounded = [](std::uint64_t n, std::size_t floor, std::size_t ceil) {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, floor, ceil));
    };
    Limits limits;
    // The scarcer resource decides: a 2 GiB share allows 2048 connections, but 1024 descriptors
    // cut that to 512. The floor is applied last, so 100 descriptors give 64, not 50.
    limits.connections =
        bounded(std::min(fileDescriptors / 2, share / ConnectionMemory), FloorConnections, CeilConnections);
    limits.streams = bounded(share / StreamMemory, FloorStreams, CeilStreams);
    // Taken from the streams limit already bounded above: 16384 streams give 2048, cut to 1024.
    limits.streamsPerPeer = bounded(limits.streams / PeerStreamsDivisor, FloorStreamsPerPeer, CeilStreamsPerPeer);
    limits.bufferMemory = share / BufferShareDivisor;
    return limits;
}

Limits DefaultLimits()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it can't tell, which must not reach the unsigned product.
    const std::uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    rlimit nofile{};
    // Stays at the maximum when the limit is infinite or can't be read, so that memory alone
    // bounds the connections.
    std::uint64_t fds = std::numeric_limits<std::uint64_t>::max();
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) fds = nofile.rlim_cur;
    return ScaledLimits(memory, fds);
}

// A stream that holds its place in the ledger until it is dropped.
class LedgerStream final : public ByteStream
{
public:
    LedgerStream(std::shared_ptr<StreamLedger> ledger, PeerId peer, std::optional<std::uint64_t> connection,
                 ByteStreamPtr inner)
        : ledger_(std::move(ledger)), peer_(std::move(peer)), connection_(connection), inner_(std::move(inner))
    {}
    // The place is freed before inner_ is destroyed, as members go after this body. The shared
    // ledger_ keeps the ledger alive until then.
    ~LedgerStream() override { ledger_->release(peer_, connection_); }
    LedgerStream(const LedgerStream&) = delete;
    LedgerStream& operator=(const LedgerStream&) = delete;

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override { return inner_->ReadSome(buf); }
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override { return inner_->Write(data); }
    Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
    void Reset() override { inner_->Reset(); }
    bool ReadableNow() const override { return inner_->ReadableNow(); }
    Task<Result<void>> WaitReadable() override { return inner_->WaitReadable(); }

private:
    std::shared_ptr<StreamLedger> ledger_;
    PeerId peer_;
    std::optional<std::uint64_t> connection_;  // set for an inbound stream
    ByteStreamPtr inner_;
};

// The caller must hold mutex_, which can't be locked twice by one thread. A count equal to its
// limit is already full, as this asks about one more stream.
Result<void> StreamLedger::checkLocked(const PeerId& peer) const
{
    if (open_ >= total_)
        return Error(make_error_code(NetErrc::ResourceLimit),
                     Sprintf("resource limit exceeded: streams (limit %d)", total_));
    auto it = byPeer_.find(peer);
    if (it != byPeer_.end() && it->second >= perPeer_)
        return Error(make_error_code(NetErrc::ResourceLimit),
                     Sprintf("resource limit exceeded: streams of peer %s (limit %d)", peer, perPeer_));
    return {};
}

// The answer holds only while the lock does; another thread may take the last place afterwards, so
// Admit checks again.
Result<void> StreamLedger::Check(const PeerId& peer) const
{
    std::lock_guard lock(mutex_);
    return checkLocked(peer);
}

Result<ByteStreamPtr> StreamLedger::Admit(const PeerId& peer, ByteStreamPtr stream)
{
    {
        // Check and count share one lock, or two threads could both take the last place.
        std::lock_guard lock(mutex_);
        if (auto ok = checkLocked(peer); !ok) return ok.error();
        ++open_;
        ++byPeer_[peer];
    }
    // shared_from_this needs the ledger to be owned by a shared_ptr. No connection is passed, so
    // release leaves the inbound counts alone.
    return ByteStreamPtr(std::make_shared<LedgerStream>(shared_from_this(), peer, std::nullopt, std::move(stream)));
}

Result<ByteStreamPtr> StreamLedger::AdmitInbound(const PeerId& peer, std::uint64_t connection, ByteStreamPtr stream)
{
    {
        std::lock_guard lock(mutex_);
        // find adds no entry, so a refused stream leaves no zero count behind.
        auto it = inboundByConnection_.find(connection);
        if (it != inboundByConnection_.end() && it->second >= inboundPerConnection_)
            return Error(
                make_error_code(NetErrc::ResourceLimit),
                Sprintf("resource limit exceeded: inbound streams of connection (limit %d)", inboundPerConnection_));
        if (auto ok = checkLocked(peer); !ok) return ok.error();
        ++open_;
        ++byPeer_[peer];
        ++inboundByConnection_[connection];
    }
    return ByteStreamPtr(std::make_shared<LedgerStream>(shared_from_this(), peer, connection, std::move(stream)));
}

// Runs once per admitted stream, from its destructor, on whichever thread drops it.
void StreamLedger::release(const PeerId& peer, std::optional<std::uint64_t> connection)
{
    std::lock_guard lock(mutex_);
    if (connection) {
        auto c = inboundByConnection_.find(*connection);
        if (c != inboundByConnection_.end() && --c->second == 0) inboundByConnection_.erase(c);
    }
    --open_;
    auto it = byPeer_.find(peer);
    // Erasing at zero keeps the map to peers with open streams instead of every peer ever seen.
    if (it != byPeer_.end() && --it->second == 0) byPeer_.erase(it);
}

std::size_t StreamLedger::Open() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t StreamLedger::Open(const PeerId& peer) const
{
    std::lock_guard lock(mutex_);
    auto it = byPeer_.find(peer);
    return it == byPeer_.end() ? 0 : it->second;
}

std::size_t StreamLedger::OpenInbound(std::uint64_t connection) const
{
    // Streams taken through Admit aren't counted here, even if they run on this connection.
    std::lock_guard lock(mutex_);
    auto it = inboundByConnection_.find(connection);
    return it == inboundByConnection_.end() ? 0 : it->second;
}

}  // namespace p2p::network
