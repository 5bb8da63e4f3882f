// Full /p2p/ addresses <-> PeerInfo.
#include "p2p/multiaddr/peerInfo.hpp"

#include "p2p/multiaddr/error.hpp"

namespace p2p {

Result<PeerInfo> PeerInfoFromP2pAddr(const Multiaddr& address)
{
    std::vector<Component> parts = address.Components();
    if (parts.empty() || parts.back().Code() != protocol::P2p)
        return Error(make_error_code(MultiaddrErrc::InvalidP2pAddr));
    auto id = PeerId::FromBytes(parts.back().Value());
    if (!id) return Error(make_error_code(MultiaddrErrc::InvalidP2pAddr));
    PeerInfo info{std::move(*id), {}};
    parts.pop_back();
    if (!parts.empty()) info.Addrs.push_back(Multiaddr::Join(parts));
    return info;
}

Result<std::vector<Multiaddr>> PeerInfoToP2pAddrs(const PeerInfo& info)
{
    auto p2p = Multiaddr::FromPeerId(info.ID);
    if (!p2p) return p2p.error();
    if (info.Addrs.empty()) return std::vector<Multiaddr>{*p2p};
    std::vector<Multiaddr> out;
    out.reserve(info.Addrs.size());
    for (const Multiaddr& a : info.Addrs) out.push_back(a.Encapsulate(*p2p));
    return out;
}

}  // namespace p2p
