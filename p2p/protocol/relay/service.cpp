// The stop service.
#include "p2p/protocol/relay/service.hpp"

#include <string>
#include <utility>

#include "p2p/base/scopeExit.hpp"
#include "p2p/protocol/relay/address.hpp"
#include "p2p/protocol/relay/message.hpp"
#include "p2p/protocol/relay/stop.hpp"

namespace p2p::relay {
namespace {

// A circuit's handshake after the relay handed it over: the same bound as a direct inbound one.
constexpr auto CircuitHandshakeTimeout = network::InboundHandshakeTimeout;

}  // namespace

StopService::StopService(protocol::HostCore& host, upgrade::Config upgrade) : host_(host), upgrade_(std::move(upgrade))
{
    events_ = host_.Subscribe([this](const protocol::HostEvent& e) { onEvent(e); });
    host_.SetHandler(std::string(StopProtocolId), [this](protocol::Inbound in) { return serve(std::move(in)); });
}

bool StopService::admit(const PeerId& relay)
{
    auto& n = perRelay_[relay];
    if (n >= MaxCircuitsPerRelay || total_ >= MaxCircuits) {
        if (n == 0) perRelay_.erase(relay);
        return false;
    }
    ++n;
    ++total_;
    return true;
}

void StopService::release(const PeerId& relay)
{
    auto it = perRelay_.find(relay);
    if (it == perRelay_.end()) return;
    --total_;
    if (--it->second == 0) perRelay_.erase(it);
}

void StopService::onEvent(const protocol::HostEvent& event)
{
    if (event.kind != protocol::Event::Disconnected || !event.conn) return;
    auto it = open_.find(event.conn->id);
    if (it == open_.end()) return;
    release(it->second);
    open_.erase(it);
}

Task<void> StopService::serve(protocol::Inbound in)
{
    // A circuit inside a circuit would let relays chain without bound; a relayed connection
    // says nothing about anyone's reachability either.
    if (IsRelayed(in.conn->remoteAddr)) {
        in.stream->Reset();
        co_return;
    }
    const PeerId relay = in.conn->remotePeer;
    if (!admit(relay)) {
        // Refused before reading: the relay reads a reset and tells the initiator it failed.
        in.stream->Reset();
        co_return;
    }
    bool handedOver = false;
    OnExit counted([this, relay, &handedOver] {
        if (!handedOver) release(relay);
    });
    auto accepted = co_await ServeStop(in.stream);
    if (!accepted) co_return;
    const Executor executor = host_.GetExecutor();
    auto up = co_await WithTimeout(upgrade::Inbound(accepted->stream, upgrade_, executor), CircuitHandshakeTimeout,
                                   "relayed handshake");
    if (!up) {
        accepted->stream->Reset();
        co_return;
    }
    // The relay vouched for the initiator; the handshake proves who it is. They must agree.
    if (up->remotePeer != accepted->initiator) {
        up->session->Close();
        co_return;
    }
    // Named: GCC mishandles aggregate temporaries in coroutine bodies.
    const RelayedAddr parts{in.conn->remoteAddr, relay, accepted->initiator};
    auto remote = JoinRelayedAddr(parts);
    auto local = Multiaddr::Parse("/p2p-circuit");
    if (!remote || !local) {
        up->session->Close();
        co_return;
    }
    transport::Secured secured{std::move(up->session), std::move(up->remotePeer), std::move(up->remoteKey),
                               std::move(up->security)};
    auto conn = host_.Net().AddInbound(std::move(secured), in.conn->localAddr.Encapsulate(*local), *remote);
    if (!conn) co_return;
    // Given back on the connection's Disconnected, which comes later, from its own task.
    handedOver = true;
    open_.emplace((*conn)->id, relay);
}

}  // namespace p2p::relay
