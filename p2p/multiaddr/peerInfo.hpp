// A peer ID with its addresses, and the conversions to and from full /p2p/ addresses.
#pragma once

#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p {

struct PeerInfo
{
    PeerId ID;
    std::vector<Multiaddr> Addrs;

    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// Splits a full address ".../p2p/<id>": the ID, and the part before the /p2p/ component as the
// single address when there is one. Fails with "invalid p2p multiaddr" when the last component
// is not /p2p/ (an empty address included).
[[nodiscard]] Result<PeerInfo> PeerInfoFromP2pAddr(const Multiaddr& address);

// The full addresses of a peer: each address followed by /p2p/<id>, in order; just /p2p/<id>
// when there are no addresses. Fails for an ID that is not Valid(), the empty one included.
[[nodiscard]] Result<std::vector<Multiaddr>> PeerInfoToP2pAddrs(const PeerInfo& info);

}  // namespace p2p
