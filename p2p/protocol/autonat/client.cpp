// The AutoNAT client service.
#include "p2p/protocol/autonat/client.hpp"

#include <algorithm>
#include <utility>

#include "p2p/base/format.hpp"
#include "p2p/base/scopeExit.hpp"
#include "p2p/multiaddr/protocol.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/peerstore/scope.hpp"
#include "p2p/protocol/autonat/exchange.hpp"

namespace p2p::autonat {
namespace {

// Our side of the negotiation on the request stream: part of the request's time, but a server
// that never answers it must not hold the peer's request slot for the whole of it.
constexpr std::chrono::seconds NegotiationTimeout{10};

bool relayed(const Multiaddr& a)
{
    return std::ranges::any_of(a.Components(), [](const auto& c) { return c.Code() == protocol::P2pCircuit; });
}

}  // namespace

Client::Client(protocol::HostCore& host, Config config)
    : host_(host), config_(std::move(config)), tasks_(host.GetExecutor())
{
    if (auto id = PeerId::FromPublicKey(host_.LocalKey())) self_ = std::move(*id);
    events_ = host_.Subscribe([this](const protocol::HostEvent& e) { onEvent(e); });
}

void Client::onEvent(const protocol::HostEvent& event)
{
    switch (event.kind) {
    case protocol::Event::Identified: consider(event.conn); break;
    case protocol::Event::Tick: {
        const auto now = Clock::now();
        std::erase_if(asked_, [&](const auto& a) { return now - a.second >= config_.recheckInterval; });
        considerAll();
        break;
    }
    case protocol::Event::AddrsChanged:
        // The answers so far were about addresses we may no longer have.
        verdict_.Forget();
        asked_.clear();
        considerAll();
        break;
    case protocol::Event::Connected:
    case protocol::Event::Disconnected:
    case protocol::Event::ProtocolsChanged: break;
    }
}

void Client::considerAll()
{
    for (const auto& conn : host_.Net().Connections()) consider(conn);
}

void Client::consider(const network::ConnectionPtr& conn)
{
    if (stopped_ || !conn || conn->Closed() || !conn->identified || self_.Empty()) return;
    if (inFlight_.size() >= MaxRequestsInFlight) return;
    if (relayed(conn->remoteAddr) || relayed(conn->localAddr)) return;
    const PeerId& peer = conn->remotePeer;
    if (inFlight_.contains(peer) || asked_.contains(peer)) return;
    const std::vector<std::string> wanted = {std::string(ProtocolId)};
    if (!host_.Store().FirstSupportedProtocol(peer, wanted)) return;
    auto addrs = peerstore::FilterByRemote(host_.Announced(), conn->remoteAddr);
    if (addrs.empty()) return;
    inFlight_.insert(peer);
    asked_[peer] = Clock::now();
    if (!Spawn(host_.GetExecutor(), ask(conn, std::move(addrs)), tasks_)) inFlight_.erase(peer);
}

Task<Result<DialResponse>> Client::exchange(network::ConnectionPtr conn, std::vector<Multiaddr> addrs)
{
    auto raw = co_await host_.Net().OpenStream(conn);
    if (!raw) co_return raw.error();
    const std::vector<std::string> protocols = {std::string(ProtocolId)};
    auto neg =
        co_await WithTimeout(multistream::SelectOneOf(*raw, protocols), NegotiationTimeout, "autonat negotiation");
    if (!neg) co_return neg.error();
    co_return co_await RequestDialBack(neg->stream, self_, std::move(addrs));
}

Task<void> Client::ask(network::ConnectionPtr conn, std::vector<Multiaddr> addrs)
{
    const PeerId peer = conn->remotePeer;
    OnExit done([this, peer] { inFlight_.erase(peer); });
    auto answer = co_await WithTimeout(exchange(conn, std::move(addrs)), config_.requestTimeout, "autonat request");
    // Cut short by our own stop or close: the server is not at fault.
    if (stopped_ || host_.Net().Closed()) co_return;
    if (!answer) {
        if (config_.log) config_.log(Sprintf("AutoNAT: no usable answer from %s: %v", peer.String(), answer.error()));
        co_return;
    }
    if (!verdict_.Record(peer, *answer)) co_return;
    current_ = verdict_.Current();
    if (onChange_) onChange_(verdict_.Current());
}

Task<void> Client::Stop()
{
    stopped_ = true;
    events_.reset();
    tasks_.CancelAll();
    (void)co_await tasks_.Wait(StopTimeout);
}

}  // namespace p2p::autonat
