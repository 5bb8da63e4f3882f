// GetAddress: full addresses from the host's ID and address list.
#include "core/node/address.hpp"

#include "p2p/multiaddr/peerInfo.hpp"

namespace node {

p2p::Result<std::vector<p2p::Multiaddr>> GetAddress(const Handle& node) noexcept
{
    if (!node) return p2p::MakeError(p2p::Errc::InvalidArgument, "no node");
    // Read once each: the address list may change between two requests.
    p2p::PeerInfo peerInfo{node->ID(), node->Addrs()};
    return p2p::PeerInfoToP2pAddrs(peerInfo);
}

}  // namespace node
