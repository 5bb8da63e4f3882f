// Counted keep marks on peers.
#include "p2p/network/keep.hpp"

namespace p2p::network {

// Counts marks per peer in a map that each Mark reaches weakly; a count of zero is erased because
// Kept tests only presence.
KeepMarks::Mark KeepMarks::Keep(const PeerId& peer)
{
    ++(*counts_)[peer];
    return Mark(counts_, peer);
}

KeepMarks::Mark& KeepMarks::Mark::operator=(Mark&& other) noexcept
{
    if (this != &other) {
        // The old mark must go while peer_ still names its peer.
        release();
        counts_ = std::move(other.counts_);
        peer_ = std::move(other.peer_);
        other.counts_.reset();
    }
    return *this;
}

KeepMarks::Mark::~Mark() { release(); }

void KeepMarks::Mark::release()
{
    auto counts = counts_.lock();
    counts_.reset();
    if (!counts) return;
    auto it = counts->find(peer_);
    if (it != counts->end() && --it->second == 0) counts->erase(it);
}

}  // namespace p2p::network
