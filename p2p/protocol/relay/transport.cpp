// The relay transport.
#include "p2p/protocol/relay/transport.hpp"

#include <string>
#include <utility>
#include <vector>

#include "p2p/multistream/negotiate.hpp"
#include "p2p/network/error.hpp"
#include "p2p/protocol/relay/address.hpp"
#include "p2p/protocol/relay/error.hpp"
#include "p2p/protocol/relay/hop.hpp"
#include "p2p/protocol/relay/message.hpp"

namespace p2p::relay {
namespace {

// Built outside coroutines: g++ 12 mishandles initializer lists inside coroutine bodies.
std::vector<std::string> hopProtocol() { return std::vector<std::string>(1, std::string(HopProtocolId)); }

// The address with /p2p/<peer> after a final /p2p-circuit, as the relay is asked for it.
std::optional<Multiaddr> withTarget(const Multiaddr& addr, const PeerId& peer)
{
    const auto parts = addr.Components();
    if (parts.empty() || parts.back().Code() != protocol::P2pCircuit) return addr;
    auto target = Multiaddr::Parse("/p2p/" + peer.String());
    if (!target) return std::nullopt;
    return addr.Encapsulate(*target);
}

}  // namespace

std::optional<Multiaddr> Transport::CanDial(const Multiaddr& addr, const PeerId& peer) const
{
    if (!IsRelayed(addr)) return std::nullopt;
    auto full = withTarget(addr, peer);
    if (!full) return std::nullopt;
    // Nested relays, a relay without its /p2p/ part, a target other than the peer: not ours.
    auto parts = SplitRelayedAddr(*full);
    if (!parts || parts->target != peer) return std::nullopt;
    return full;
}

network::ConnectionPtr Transport::directConnection(const PeerId& relay) const
{
    for (const auto& c : net_.Connections())
        if (c->remotePeer == relay && !c->Closed() && !IsRelayed(c->remoteAddr)) return c;
    return nullptr;
}

Task<Result<transport::Dialled>> Transport::Dial(Multiaddr addr, PeerId peer)
{
    auto parts = SplitRelayedAddr(addr);
    if (!parts) co_return parts.error();
    if (parts->target != peer) co_return MakeError(Errc::InvalidArgument, "relayed address names another target");
    network::ConnectionPtr conn = directConnection(parts->relay);
    if (!conn) {
        if (!parts->relayAddr.Empty()) {
            const std::vector<Multiaddr> relayAddrs(1, parts->relayAddr);
            (void)store_.AddTempAddrs(parts->relay, relayAddrs);
        }
        auto dialled = co_await net_.DialPeer(parts->relay);
        if (!dialled) co_return dialled.error();
        conn = *dialled;
        // The relay's own known addresses may be relayed ones; a circuit over a circuit is
        // refused, however the relay was reached.
        if (IsRelayed(conn->remoteAddr)) conn = directConnection(parts->relay);
        if (!conn) co_return MakeError(Errc::InvalidArgument, "the relay is reachable only through another relay");
    }
    auto stream = co_await net_.OpenStream(conn);
    if (!stream) co_return stream.error();
    auto hop = co_await WithTimeout(multistream::SelectOneOf(*stream, hopProtocol()), HopNegotiationTimeout,
                                    "hop protocol negotiation");
    if (!hop) {
        (*stream)->Reset();
        co_return hop.error();
    }
    auto circuit = co_await Connect(hop->stream, peer);
    if (!circuit) co_return circuit.error();
    auto local = Multiaddr::Parse("/p2p-circuit");
    if (!local) co_return local.error();
    co_return transport::Dialled{conn->localAddr.Encapsulate(*local), circuit->stream, std::nullopt};
}

}  // namespace p2p::relay
