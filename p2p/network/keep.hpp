// Marks on peers worth keeping: the connection manager closes unmarked peers first. The layer
// that knows what a peer is worth (a protocol above, while it has an open stream with the peer)
// sets a mark and holds it as long as that lasts. Network thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "p2p/identity/peerId.hpp"

namespace p2p::network {

class KeepMarks
{
public:
    // Held while the peer is worth keeping; dropping it removes this mark. Marks count, so a
    // peer with two marked streams stays marked until both are gone. An empty Mark marks nothing.
    // It may outlive the KeepMarks (then it does nothing).
    class Mark
    {
    public:
        Mark() = default;
        Mark(Mark&& other) noexcept = default;
        Mark& operator=(Mark&& other) noexcept;
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        ~Mark();

    private:
        friend class KeepMarks;
        Mark(std::weak_ptr<std::unordered_map<PeerId, std::size_t>> counts, PeerId peer)
            : counts_(std::move(counts)), peer_(std::move(peer))
        {}
        void release();

        std::weak_ptr<std::unordered_map<PeerId, std::size_t>> counts_;
        PeerId peer_;
    };

    [[nodiscard]] Mark Keep(const PeerId& peer);
    [[nodiscard]] bool Kept(const PeerId& peer) const { return counts_->contains(peer); }

private:
    std::shared_ptr<std::unordered_map<PeerId, std::size_t>> counts_ =
        std::make_shared<std::unordered_map<PeerId, std::size_t>>();
};

}  // namespace p2p::network
