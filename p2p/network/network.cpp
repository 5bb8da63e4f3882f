// The swarm: listeners, accept loop, connections, inbound streams, dialling, trimming.
#include "p2p/network/network.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "p2p/base/format.hpp"
#include "p2p/base/scopeExit.hpp"
#include "p2p/network/error.hpp"
#include "p2p/network/limits.hpp"
#include "p2p/transport/tcp/tcpTransport.hpp"

namespace p2p::network {
namespace {

// Accept errors other than our own close (out of descriptors, a connection reset before accept)
// are retried after this pause rather than in a busy loop.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

// Counts an activity while it runs, however its coroutine ends.
class Counted
{
public:
    explicit Counted(std::size_t& n) : n_(n) { ++n_; }
    ~Counted() { --n_; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    std::size_t& n_;
};

Error closedError() { return Error(make_error_code(NetErrc::Closed)); }

transport::Secured secured(upgrade::Upgraded up)
{
    return {std::move(up.session), std::move(up.remotePeer), std::move(up.remoteKey), std::move(up.security)};
}

}  // namespace

Network::Network(Executor executor, Config config)
    : executor_(std::move(executor)), config_(std::move(config)), group_(executor_), dialGroup_(executor_),
      trimTimer_(executor_), limits_(config_.limits ? *config_.limits : DefaultLimits()),
      ledger_(std::make_shared<StreamLedger>(limits_)), memory_(std::make_shared<MemoryLedger>(limits_))
{
    AddTransport(std::make_unique<tcp::TcpTransport>([this](const Multiaddr& addr) { return listenPort(addr); }));
}

Result<void> Network::Listen(const std::vector<Multiaddr>& addrs)
{
    std::string errors;
    for (const Multiaddr& addr : addrs) {
        auto l = tcp::Listener::Listen(executor_, addr);
        if (!l) {
            if (!errors.empty()) errors += ' ';
            errors += Sprintf("%s: %s", addr, l.error());
            continue;
        }
        listeners_.push_back(std::move(*l));
    }
    if (listeners_.empty())
        return MakeError(Errc::InvalidArgument, Sprintf("failed to listen on any addresses: %s", "[" + errors + "]"));
    return {};
}

std::vector<Multiaddr> Network::ListenAddrs() const
{
    std::vector<Multiaddr> out;
    for (const auto& l : listeners_) out.push_back(l->Addr());
    return out;
}

void Network::Start()
{
    if (started_) return;
    started_ = true;
    for (const auto& l : listeners_) (void)p2p::Spawn(executor_, acceptLoop(l.get()), group_);
    (void)p2p::Spawn(executor_, trimLoop(), group_);
}

Task<void> Network::acceptLoop(tcp::Listener* listener)
{
    while (!closed_) {
        auto raw = co_await listener->Accept();
        if (!raw) {
            if (closed_ || raw.error() == StreamErrc::Closed) co_return;
            asio::steady_timer pause(executor_, AcceptRetryDelay);
            co_await pause.async_wait(UseTuple);
            continue;
        }
        // Refused before any handshake work: a flood costs us one accept and one close each.
        // Handshakes and dials in progress hold their place, so the limit is never overshot.
        if (ConnectionCount() + handshakes_ + dials_.size() >= limits_.connections) {
            (*raw)->Reset();
            reportRefused((*raw)->RemoteAddr());
            continue;
        }
        auto entry = admitHandshake(*raw);
        if (!entry) {
            (*raw)->Reset();
            reportRefused((*raw)->RemoteAddr());
            continue;
        }
        if (!p2p::Spawn(executor_, inboundHandshake(*raw, *entry), group_)) {
            releaseHandshake(*entry);
            (*raw)->Reset();
        }
    }
}

namespace {
// The part of a remote address that one host or site holds: the IPv4 address, the IPv6 /64.
std::string sourceKey(const Multiaddr& remote)
{
    const auto parts = remote.Components();
    if (parts.empty()) return {};
    const auto value = parts[0].Value();
    const std::size_t keep = parts[0].Name() == "ip6" ? std::min<std::size_t>(8, value.size()) : value.size();
    return std::string(parts[0].Name()) + std::string(reinterpret_cast<const char*>(value.data()), keep);
}
}  // namespace

std::optional<Network::HandshakeList::iterator> Network::admitHandshake(const tcp::ConnPtr& raw)
{
    std::string source = sourceKey(raw->RemoteAddr());
    auto bySource = handshakesBySource_.find(source);
    if (bySource != handshakesBySource_.end() && bySource->second >= MaxInboundHandshakesPerAddress)
        return std::nullopt;
    if (handshakes_ >= limits_.inboundHandshakes) {
        // Full: the longest-waiting handshake of another address gives way. A live peer
        // finishes its handshake in milliseconds, so the oldest ones are the silent ones.
        auto oldest = std::find_if(handshakeList_.begin(), handshakeList_.end(),
                                   [&](const Handshake& h) { return h.counted && h.source != source; });
        if (oldest == handshakeList_.end()) return std::nullopt;
        oldest->raw->Reset();
        releaseHandshake(oldest);
    }
    ++handshakes_;
    ++handshakesBySource_[source];
    return handshakeList_.insert(handshakeList_.end(), Handshake{std::move(source), raw, true});
}

void Network::releaseHandshake(HandshakeList::iterator entry)
{
    if (!entry->counted) return;
    entry->counted = false;
    --handshakes_;
    auto bySource = handshakesBySource_.find(entry->source);
    if (bySource != handshakesBySource_.end() && --bySource->second == 0) handshakesBySource_.erase(bySource);
}

void Network::reportRefused(const Multiaddr& remote)
{
    ++refused_;
    const auto now = Clock::now();
    if (lastRefusedReport_ && now - *lastRefusedReport_ < RefusedReportInterval) return;
    lastRefusedReport_ = now;
    if (config_.notice)
        config_.notice(
            Sprintf("Refused %d inbound connections: no handshake slot free (at most %d in all, %d per "
                    "address); the last from %s",
                    refused_, limits_.inboundHandshakes, MaxInboundHandshakesPerAddress, remote));
    refused_ = 0;
}

Task<void> Network::inboundHandshake(tcp::ConnPtr raw, HandshakeList::iterator entry)
{
    OnExit released([this, entry] {
        releaseHandshake(entry);
        handshakeList_.erase(entry);
    });
    const Multiaddr local = raw->LocalAddr(), remote = raw->RemoteAddr();
    auto up = co_await WithTimeout(upgrade::Inbound(raw, config_.upgrade, executor_), InboundHandshakeTimeout,
                                   "inbound handshake");
    if (!up) {
        raw->Reset();
        co_return;
    }
    // Its place among the connections was taken at accept.
    (void)addInbound(secured(std::move(*up)), local, remote);
}

Result<ConnectionPtr> Network::AddInbound(transport::Secured secured, const Multiaddr& local, const Multiaddr& remote)
{
    // Held to the same total as accepted and dialled connections.
    if (!closed_ && ConnectionCount() + handshakes_ + dials_.size() >= limits_.connections) {
        secured.conn->Close();
        return Error(make_error_code(NetErrc::ResourceLimit),
                     Sprintf("resource limit exceeded: connections (limit %d)", limits_.connections));
    }
    return addInbound(std::move(secured), local, remote);
}

Result<ConnectionPtr> Network::addInbound(transport::Secured secured, const Multiaddr& local, const Multiaddr& remote)
{
    if (closed_) {
        secured.conn->Close();
        return closedError();
    }
    auto existing = conns_.find(secured.remotePeer);
    if (existing != conns_.end() && existing->second.size() >= limits_.connectionsPerPeer) {
        secured.conn->Close();
        return Error(make_error_code(NetErrc::ResourceLimit),
                     Sprintf("resource limit exceeded: connections per peer (limit %d)", limits_.connectionsPerPeer));
    }
    auto added = addConnection(std::move(secured), local, remote, Direction::Inbound);
    if (!added) return closedError();
    return added;
}

ConnectionPtr Network::addConnection(transport::Secured secured, const Multiaddr& local, const Multiaddr& remote,
                                     Direction d)
{
    auto conn = std::make_shared<Connection>(std::move(secured), executor_);
    conn->localAddr = local;
    conn->remoteAddr = remote;
    conn->direction = d;
    conn->id = nextId_++;
    if (group_.Cancelled()) {
        conn->muxer->Close();
        return nullptr;
    }
    (void)config_.store->AddPubKey(conn->remotePeer, conn->remoteKey);
    conns_[conn->remotePeer].push_back(conn);
    firstSeen_.try_emplace(conn->remotePeer, conn->opened);
    config_.store->Connected(conn->remotePeer);
    backoff_.Clear(conn->remotePeer);
    if (onConnected_) onConnected_(conn);
    // Started only now: a task starts running inline, and on a muxer the peer has already torn
    // down the loop ends (and removes the connection) before its first wait.
    if (!p2p::Spawn(executor_, streamLoop(conn), group_)) removeConnection(conn);
    return conn;
}

void Network::removeConnection(const ConnectionPtr& conn)
{
    conn->muxer->Close();
    auto it = conns_.find(conn->remotePeer);
    if (it == conns_.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), conn);
    if (pos == list.end()) return;
    list.erase(pos);
    if (list.empty()) {
        conns_.erase(it);
        firstSeen_.erase(conn->remotePeer);
    }
    config_.store->Disconnected(conn->remotePeer);
    // Waiters for identify must not wait on a connection that is gone.
    conn->identified = true;
    conn->identifyDone.Notify();
    if (onDisconnected_) onDisconnected_(conn);
}

Task<void> Network::streamLoop(ConnectionPtr conn)
{
    OnExit removed([this, conn] { removeConnection(conn); });
    while (true) {
        auto stream = co_await conn->muxer->AcceptStream();
        if (!stream) co_return;
        // Counted against the connection's and the peer's limits until the stream is dropped,
        // whether its handler still runs or handed it on to tasks of its own.
        auto admitted = ledger_->AdmitInbound(conn->remotePeer, conn->id, *stream);
        if (!admitted) {
            (*stream)->Reset();
            continue;
        }
        if (!p2p::Spawn(executor_, serveStream(conn, *admitted), group_)) (*admitted)->Reset();
    }
}

Task<void> Network::serveStream(ConnectionPtr conn, ByteStreamPtr stream)
{
    if (!onStream_) {
        stream->Reset();
        co_return;
    }
    co_await onStream_(conn, std::move(stream));
}

ConnectionPtr Network::BestConnection(const PeerId& peer) const
{
    auto it = conns_.find(peer);
    if (it == conns_.end()) return nullptr;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        if (!(*c)->Closed()) return *c;
    return nullptr;
}

std::vector<ConnectionPtr> Network::Connections() const
{
    std::vector<ConnectionPtr> out;
    for (const auto& [peer, list] : conns_) out.insert(out.end(), list.begin(), list.end());
    return out;
}

std::size_t Network::ConnectionCount() const
{
    std::size_t n = 0;
    for (const auto& [peer, list] : conns_) n += list.size();
    return n;
}

Task<void> Network::trimLoop()
{
    while (!closed_) {
        trimTimer_.expires_after(config_.connManager.interval);
        auto [ec] = co_await trimTimer_.async_wait(UseTuple);
        if (ec || closed_) co_return;
        TrimConnections(Clock::now());
    }
}

std::vector<PeerId> PeersToTrim(std::vector<PeerConnections> peers, Clock::time_point now,
                                const ConnManagerConfig& config)
{
    std::size_t total = 0;
    for (const auto& p : peers) total += p.connections;
    if (total < config.highWater) return {};
    // Peers past their grace period. Those the user of the host marked (a DNN peer, part of the
    // mesh) go last. Otherwise the newest go first: a burst of fresh identities is the cheap
    // way to crowd out a node's peers, so long-standing connections are the ones worth keeping.
    std::erase_if(peers, [&](const PeerConnections& p) { return now - p.firstSeen < config.gracePeriod; });
    std::stable_sort(peers.begin(), peers.end(), [](const PeerConnections& a, const PeerConnections& b) {
        if (a.kept != b.kept) return !a.kept;
        return a.firstSeen > b.firstSeen;
    });
    std::size_t candidates = 0;
    for (const auto& p : peers) candidates += p.connections;
    std::vector<PeerId> out;
    for (const auto& p : peers) {
        if (candidates <= config.lowWater) break;
        candidates -= p.connections;
        out.push_back(p.peer);
    }
    return out;
}

void Network::TrimConnections(Clock::time_point now)
{
    std::vector<PeerConnections> peers;
    for (const auto& [peer, list] : conns_) {
        auto first = firstSeen_.find(peer);
        peers.push_back({peer, first == firstSeen_.end() ? now : first->second, list.size(), keep_.Kept(peer)});
    }
    for (const PeerId& peer : PeersToTrim(std::move(peers), now, config_.connManager)) {
        auto it = conns_.find(peer);
        if (it == conns_.end()) continue;
        for (const auto& c : it->second) c->muxer->Close();
    }
}

Task<Result<ByteStreamPtr>> Network::OpenStream(ConnectionPtr conn)
{
    if (auto room = ledger_->Check(conn->remotePeer); !room) co_return room.error();
    auto stream = co_await conn->muxer->OpenStream();
    if (!stream) co_return stream.error();
    // Checked again: others may have taken the room while the muxer opened this one.
    auto admitted = ledger_->Admit(conn->remotePeer, *stream);
    if (!admitted) (*stream)->Reset();
    co_return admitted;
}

Task<Result<ConnectionPtr>> Network::DialPeer(PeerId peer)
{
    if (closed_) co_return closedError();
    if (peer == config_.self) co_return Error(make_error_code(NetErrc::DialSelf));
    if (auto c = BestConnection(peer)) co_return c;
    std::shared_ptr<PendingDial> pending;
    if (auto it = dials_.find(peer); it != dials_.end()) {
        pending = it->second;
    } else {
        // A dial holds a place among the connections until it ends.
        if (ConnectionCount() + handshakes_ + dials_.size() >= limits_.connections)
            co_return Error(make_error_code(NetErrc::ResourceLimit),
                            Sprintf("resource limit exceeded: connections (limit %d)", limits_.connections));
        pending = std::make_shared<PendingDial>(executor_);
        if (!p2p::Spawn(executor_, dialTask(peer, pending), dialGroup_)) co_return closedError();
        dials_.emplace(peer, pending);
    }
    while (!pending->result) {
        const bool woke = co_await pending->done.Wait();
        if (!woke) co_return closedError();
    }
    co_return *pending->result;
}

Task<void> Network::dialTask(PeerId peer, std::shared_ptr<PendingDial> pending)
{
    OnExit finished([this, peer, pending] {
        if (!pending->result) pending->result = closedError();
        if (auto it = dials_.find(peer); it != dials_.end() && it->second == pending) dials_.erase(it);
        pending->done.Notify();
    });
    auto r = co_await WithTimeout(dialAddrs(peer), PeerDialTimeout, "dial");
    pending->result = std::move(r);
}

Task<Result<std::vector<Multiaddr>>> Network::resolve(const Multiaddr& addr)
{
    auto parts = addr.Components();
    const auto family = parts[0].Name();
    const std::string host = parts[0].ValueString();
    std::string rest;
    std::string port = "0";
    for (std::size_t i = 1; i < parts.size(); ++i) {
        rest += parts[i].String();
        if (parts[i].Name() == "tcp" && port == "0") port = parts[i].ValueString();
    }
    asio::ip::tcp::resolver resolver(executor_);
    asio::steady_timer timer(executor_, ResolveTimeout);
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (resolver.async_resolve(host, port, UseTuple) || timer.async_wait(UseTuple));
    if (raced.index() != 0) co_return MakeError(Errc::Timeout, "resolving " + host + " timed out");
    auto [ec, results] = std::get<0>(raced);
    if (ec) co_return MakeError(Errc::InvalidArgument, Sprintf("resolving %s: %s", host, ec.message()));
    std::vector<Multiaddr> out;
    for (const auto& entry : results) {
        if (out.size() >= MaxResolvedPerName) break;
        const auto ip = entry.endpoint().address();
        if (family == "dns4" && !ip.is_v4()) continue;
        if (family == "dns6" && !ip.is_v6()) continue;
        auto m = Multiaddr::Parse((ip.is_v4() ? "/ip4/" : "/ip6/") + ip.to_string() + rest);
        if (m) out.push_back(std::move(*m));
    }
    co_return out;
}

Task<Result<ConnectionPtr>> Network::dialAddrs(PeerId peer)
{
    const auto known = config_.store->Addrs(peer);
    if (known.empty()) co_return Error(make_error_code(NetErrc::NoAddresses));
    std::vector<DialTarget> addrs;
    std::set<std::string> seen;  // binary forms
    auto take = [&](const Multiaddr& a) {
        auto d = ChooseTransport(transports_, a, peer);
        if (d && seen.insert(std::string(d->addr.Bytes().begin(), d->addr.Bytes().end())).second)
            addrs.push_back(std::move(*d));
    };
    for (const Multiaddr& a : known) {
        if (!IsDnsAddr(a)) {
            take(a);
            continue;
        }
        Multiaddr named = a;
        for (const auto& t : transports_) named = t->BeforeResolving(named);
        auto resolved = co_await resolve(named);
        if (resolved)
            for (const Multiaddr& r : *resolved) take(r);
    }
    if (addrs.empty()) co_return Error(make_error_code(NetErrc::NoGoodAddresses));

    struct Attempts
    {
        explicit Attempts(const Executor& e) : wake(e), group(e) {}
        Notifier wake;
        TaskGroup group;
        std::size_t running = 0;
        ConnectionPtr winner;
        std::vector<std::pair<Multiaddr, Error>> errors;
    };
    auto state = std::make_shared<Attempts>(executor_);
    std::vector<DialTarget> todo;
    for (const DialTarget& a : addrs) {
        if (backoff_.Backedoff(peer, a.addr, Clock::now()))
            state->errors.emplace_back(a.addr, Error(make_error_code(NetErrc::DialBackoff)));
        else
            todo.push_back(a);
    }
    // Whatever ends this dial, attempts still running are cancelled.
    OnExit cancel([state] { state->group.CancelAll(); });

    // Attempts may outlive this frame (the losers after a winner, cancelled but still ending), so
    // the coroutine holds what it uses as parameters, not as captures of a local closure.
    auto attempt = [](Network* self, std::shared_ptr<Attempts> state, PeerId peer, DialTarget target) -> Task<void> {
        OnExit done([state] {
            --state->running;
            state->wake.Notify();
        });
        const Multiaddr addr = target.addr;
        auto r = co_await WithTimeout(self->dialOne(peer, std::move(target)), AttemptTimeout(addr), "dial");
        if (r) {
            // A second connection from a slower address is not needed.
            if (state->winner)
                (*r)->muxer->Close();
            else
                state->winner = *r;
            co_return;
        }
        if (state->group.Cancelled()) co_return;
        // Our own limits say nothing about the address.
        if (!(r.error() == make_error_code(NetErrc::ResourceLimit)))
            self->backoff_.AddFailure(peer, addr, Clock::now());
        state->errors.emplace_back(addr, r.error());
    };

    std::size_t next = 0;
    while (true) {
        while (!state->winner && state->running < MaxParallelDialsPerPeer && next < todo.size()) {
            ++state->running;
            if (!p2p::Spawn(executor_, attempt(this, state, peer, todo[next++]), state->group)) {
                --state->running;
                co_return closedError();
            }
        }
        if (state->winner) co_return state->winner;
        if (state->running == 0 && next >= todo.size()) break;
        const bool woke = co_await state->wake.Wait();
        if (!woke) co_return closedError();
    }
    // Keep the addresses' order in the report, however the attempts finished.
    std::vector<std::pair<Multiaddr, Error>> ordered;
    for (const DialTarget& a : addrs)
        for (const auto& e : state->errors)
            if (e.first == a.addr) ordered.push_back(e);
    co_return DialError(peer, ordered);
}

Task<Result<ConnectionPtr>> Network::dialOne(PeerId peer, DialTarget target)
{
    if (closed_) co_return closedError();
    if (pendingAttempts_ >= limits_.pendingDials)
        co_return Error(make_error_code(NetErrc::ResourceLimit),
                        Sprintf("resource limit exceeded: dial attempts (limit %d)", limits_.pendingDials));
    Counted counted(pendingAttempts_);
    auto dialled = co_await target.transport->Dial(target.addr, peer);
    if (!dialled) co_return dialled.error();
    std::optional<transport::Secured> conn = std::move(dialled->secured);
    if (!conn) {
        // A raw stream: secured and multiplexed here.
        auto up = co_await upgrade::Outbound(dialled->raw, config_.upgrade, peer, executor_);
        if (!up) co_return up.error();
        conn = secured(std::move(*up));
    }
    if (closed_) {
        conn->conn->Close();
        co_return closedError();
    }
    auto added = addConnection(std::move(*conn), dialled->localAddr, target.addr, Direction::Outbound);
    if (!added) co_return closedError();
    co_return added;
}

std::optional<unsigned short> Network::listenPort(const Multiaddr& addr) const
{
    auto parts = addr.Components();
    if (parts.empty()) return std::nullopt;
    for (const auto& l : listeners_) {
        auto lp = l->Addr().Components();
        if (lp.size() >= 2 && lp[0].Name() == parts[0].Name()) return l->LocalEndpoint().port();
    }
    return std::nullopt;
}

Task<void> Network::Close()
{
    if (closed_) co_return;
    closed_ = true;
    for (auto& l : listeners_) l->Close();
    const auto conns = Connections();
    for (const auto& c : conns) c->muxer->Close();
    for (auto& [peer, pending] : dials_) {
        if (!pending->result) pending->result = closedError();
        pending->done.Notify();
    }
    dialGroup_.CancelAll();
    trimTimer_.cancel();
    for (const auto& c : conns) (void)co_await c->muxer->Wait(CloseTimeout);
    (void)co_await dialGroup_.Wait(CloseTimeout);
    (void)co_await group_.Wait(CloseGrace);
    group_.CancelAll();
    (void)co_await group_.Wait(CloseTimeout);
    conns_.clear();
    firstSeen_.clear();
}

}  // namespace p2p::network
