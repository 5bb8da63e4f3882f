// The identify service.
#include "p2p/protocol/identify/service.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "p2p/base/scopeExit.hpp"
#include "p2p/multiaddr/protocol.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/protocol/identify/stream.hpp"

namespace p2p::identify {
namespace {

// Our side of a negotiation on a stream we open: a peer that never answers must not hold it.
constexpr std::chrono::seconds OutboundNegotiationTimeout{10};

}  // namespace

Service::Service(protocol::HostCore& host, std::string agentVersion)
    : host_(host), agentVersion_(std::move(agentVersion))
{
    host_.SetHandler(std::string(ProtocolId), [this](protocol::Inbound in) { return answer(std::move(in)); });
    host_.SetHandler(std::string(PushProtocolId), [this](protocol::Inbound in) { return receivePush(std::move(in)); });
    events_ = host_.Subscribe([this](const protocol::HostEvent& e) { onEvent(e); });
}

void Service::onEvent(const protocol::HostEvent& event)
{
    switch (event.kind) {
    case protocol::Event::Connected:
        if (!Spawn(host_.GetExecutor(), ask(event.conn), host_.Tasks())) host_.MarkIdentified(event.conn);
        break;
    case protocol::Event::Disconnected:
        if (!host_.Net().Connected(event.conn->remotePeer)) {
            std::lock_guard lock(agentMutex_);
            agents_.erase(event.conn->remotePeer);
        }
        break;
    case protocol::Event::AddrsChanged:
    case protocol::Event::ProtocolsChanged: pushAll(); break;
    case protocol::Event::Tick: host_.SetObservedAddrs(observed_.Activated(Clock::now())); break;
    case protocol::Event::Identified: break;
    }
}

LocalInfo Service::localInfo() const
{
    return LocalInfo{host_.LocalKey(), host_.Protocols(), host_.Announced(), host_.SignedRecord(), agentVersion_};
}

Task<void> Service::WaitIdentified(network::ConnectionPtr conn)
{
    while (!conn->identified) {
        const bool woke = co_await conn->identifyDone.Wait();
        if (!woke) break;
    }
}

std::optional<std::string> Service::AgentVersion(const PeerId& peer) const
{
    std::lock_guard lock(agentMutex_);
    auto it = agents_.find(peer);
    if (it == agents_.end()) return std::nullopt;
    return it->second;
}

// Asks the peer for identify on a new connection; marks the connection identified when done.
Task<void> Service::ask(network::ConnectionPtr conn)
{
    OnExit done([this, conn] { host_.MarkIdentified(conn); });
    auto s = co_await host_.Net().OpenStream(conn);
    if (!s) co_return;
    const std::vector<std::string> protocols = {std::string(ProtocolId)};
    auto neg = co_await WithTimeout(multistream::SelectOneOf(*s, protocols), OutboundNegotiationTimeout,
                                    "identify negotiation");
    if (!neg) co_return;
    auto message = co_await Receive(neg->stream);
    if (!message) co_return;
    consume(conn, *message, Kind::Identify);
}

Task<void> Service::answer(protocol::Inbound in)
{
    auto message = BuildMessage(localInfo(), in.conn->remoteAddr);
    (void)co_await Send(in.stream, EncodeForSending(std::move(message)));
}

Task<void> Service::receivePush(protocol::Inbound in)
{
    auto message = co_await Receive(in.stream);
    if (message) consume(in.conn, *message, Kind::Push);
}

void Service::pushAll()
{
    for (const auto& conn : host_.Net().Connections()) {
        auto [it, fresh] = pushing_.try_emplace(conn->id, false);
        if (!fresh) {
            it->second = true;  // the running push sends again when done
            continue;
        }
        if (!Spawn(host_.GetExecutor(), pushTo(conn), host_.Tasks())) pushing_.erase(conn->id);
    }
}

Task<void> Service::pushTo(network::ConnectionPtr conn)
{
    OnExit done([this, id = conn->id] { pushing_.erase(id); });
    const std::vector<std::string> push = {std::string(PushProtocolId)};
    do {
        pushing_[conn->id] = false;
        // What the peer takes is known once our identify of it is over (a push asked for before
        // that would otherwise be lost). Only peers that said they take pushes.
        co_await WaitIdentified(conn);
        if (conn->Closed() || !host_.Store().FirstSupportedProtocol(conn->remotePeer, push)) co_return;
        auto s = co_await host_.Net().OpenStream(conn);
        if (!s) co_return;
        auto neg = co_await WithTimeout(multistream::SelectOneOf(*s, push), OutboundNegotiationTimeout,
                                        "identify push negotiation");
        if (!neg) co_return;
        auto message = BuildMessage(localInfo(), conn->remoteAddr);
        (void)co_await Send(neg->stream, EncodeForSending(std::move(message)));
    } while (pushing_[conn->id] && !conn->Closed());
}

void Service::consume(const network::ConnectionPtr& conn, const Message& message, Kind kind)
{
    auto consumed = ConsumeMessage(host_.Store(), conn->remotePeer, conn->remoteAddr, message, kind);
    if (!consumed) return;  // a key of another peer: nothing of it is believed
    if (message.agentVersion && !conn->Closed() && host_.Net().Connected(conn->remotePeer)) {
        std::lock_guard lock(agentMutex_);
        agents_[conn->remotePeer] = *message.agentVersion;
    }
    if (kind == Kind::Identify && message.observedAddr) observe(conn, *message.observedAddr);
}

// Counts a peer's view of our address when it can say something about how others reach us.
void Service::observe(const network::ConnectionPtr& conn, const Multiaddr& seen)
{
    // A relayed connection's addresses say nothing about how anyone reaches us directly.
    const auto relayed = [](const Multiaddr& a) {
        return std::ranges::any_of(a.Components(), [](const auto& c) { return c.Code() == protocol::P2pCircuit; });
    };
    if (relayed(seen) || relayed(conn->remoteAddr) || relayed(conn->localAddr)) return;
    if (!CountsObservation(seen, conn->localAddr, host_.ListenAddrs())) return;
    observed_.Record(seen, conn->remoteAddr, Clock::now());
    host_.SetObservedAddrs(observed_.Activated(Clock::now()));
}

}  // namespace p2p::identify
