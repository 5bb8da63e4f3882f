// Host: creation, the network thread, handlers and inbound dispatch, identify and ping, connect,
// new streams, the address list and closing.
#include "p2p/host/host.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "p2p/base/scopeExit.hpp"
#include "p2p/host/addrs.hpp"
#include "p2p/host/observed.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/network/error.hpp"
#include "p2p/network/network.hpp"
#include "p2p/peerstore/scope.hpp"
#include "p2p/protocol/identify/identify.hpp"
#include "p2p/protocol/identify/stream.hpp"
#include "p2p/protocol/ping/ping.hpp"
#include "p2p/record/peerRecord.hpp"
#include "p2p/security/tls/certificate.hpp"
#include "p2p/upgrade/upgrade.hpp"

namespace p2p {
namespace host {
namespace {

// How often interface addresses are read again (and changes of the address list pushed).
constexpr std::chrono::seconds InterfaceRefreshInterval{5};
// Our side of a negotiation on a stream we open: a peer that never answers must not hold the
// caller.
constexpr std::chrono::seconds OutboundNegotiationTimeout{10};
// Close gives tasks this long to end after cancelling them.
constexpr std::chrono::seconds TaskCloseTimeout{5};

constexpr std::string_view ForcePnetVariable = "LIBP2P_FORCE_PNET";

Error hostClosed() { return MakeError(Errc::Closed, "host closed"); }

// A negotiated stream with what the host knows of its connection.
class HostStream final : public Stream
{
public:
    HostStream(ByteStreamPtr inner, PeerId peer, Multiaddr addr, std::string protocol,
               std::shared_ptr<network::MemoryLedger> memory, std::uint64_t connection)
        : inner_(std::move(inner)), peer_(std::move(peer)), addr_(std::move(addr)), protocol_(std::move(protocol)),
          memory_(std::move(memory)), connection_(connection)
    {
    }
    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override { return inner_->ReadSome(buf); }
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override { return inner_->Write(data); }
    Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
    void Reset() override { inner_->Reset(); }
    const PeerId& RemotePeer() const override { return peer_; }
    const Multiaddr& RemoteAddr() const override { return addr_; }
    const std::string& Protocol() const override { return protocol_; }
    network::Reservation Reserve() const override { return memory_->Open(peer_, connection_); }

private:
    ByteStreamPtr inner_;
    PeerId peer_;
    Multiaddr addr_;
    std::string protocol_;
    std::shared_ptr<network::MemoryLedger> memory_;
    std::uint64_t connection_;
};

bool sameTransports(const Multiaddr& a, const Multiaddr& b)
{
    auto pa = a.Components(), pb = b.Components();
    if (pa.size() != pb.size() || pa.empty()) return false;
    for (std::size_t i = 0; i < pa.size(); ++i)
        if (pa[i].Code() != pb[i].Code()) return false;
    return true;
}

}  // namespace

class Impl
{
public:
    Impl(PrivateKey k, HostOptions o)
        : key(std::move(k)), pub(key.GetPublic()), options(std::move(o)), work(ctx.get_executor()),
          tasks(ctx.get_executor())
    {
        auto pid = PeerId::FromPublicKey(pub);
        if (pid) id = *pid;
        store = std::make_unique<peerstore::Store>(pub);
    }
    ~Impl()
    {
        // Tasks are over (Close waited for them); drop the objects that hold I/O before the
        // context goes.
        handlers.clear();
        net.reset();
    }

    // Declared first: destroyed last, after everything that holds timers or sockets of it.
    asio::io_context ctx;
    PrivateKey key;
    PublicKey pub;
    PeerId id;
    HostOptions options;
    std::unique_ptr<peerstore::Store> store;
    std::unique_ptr<network::Network> net;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    TaskGroup tasks;
    asio::steady_timer refreshTimer{ctx};
    Slots reportedDials{ctx.get_executor(), MaxReportedDials};

    // Network thread only.
    std::map<std::string, StreamHandlerFunc> handlers;
    ObservedAddrs observed;
    std::vector<Multiaddr> announced;
    std::vector<std::uint8_t> record;
    std::uint64_t recordSeq = 0;
    std::map<std::uint64_t, bool> pushing;  // connection id -> another push wanted

    // Any thread: agent versions of connected peers (dropped with their last connection, so
    // bounded by the connection limits).
    mutable std::mutex agentMutex;
    std::unordered_map<PeerId, std::string> agents;

    // Any thread: the address list's inputs.
    mutable std::mutex addrMutex;
    std::vector<Multiaddr> listenAddrs;
    InterfaceSets interfaces;
    std::vector<Multiaddr> activated;

    // Close and the calls that post onto the network thread take lifeMutex, so none posts after
    // the thread stopped. The network thread never takes it.
    std::mutex lifeMutex;
    bool running = false;
    std::atomic<bool> closed{false};

    std::vector<Multiaddr> Addrs() const
    {
        std::lock_guard lock(addrMutex);
        return BuildAddrList(listenAddrs, interfaces.preferred, activated);
    }

    std::vector<std::string> Protocols() const
    {
        std::vector<std::string> p = {std::string(identify::ProtocolId), std::string(identify::PushProtocolId),
                                      std::string(ping::ProtocolId)};
        for (const auto& [name, h] : handlers) p.push_back(name);
        return p;
    }

    identify::LocalInfo LocalInfo() const
    {
        identify::LocalInfo li{pub, Protocols(), announced, record, options.agentVersion};
        return li;
    }

    // Runs f on the network thread and waits; false when the host is closed.
    template <typename F>
    bool RunOnThread(F f)
    {
        if (ctx.get_executor().running_in_this_thread()) {
            f();
            return true;
        }
        std::lock_guard lock(lifeMutex);
        if (!running) return false;
        std::promise<void> done;
        asio::post(ctx, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
        return true;
    }

    // Rebuilds the signed record when the address list changed, and tells connected peers.
    void CheckAddrs()
    {
        auto now = Addrs();
        if (now == announced && !record.empty()) return;
        announced = std::move(now);
        recordSeq = record::NextSeq(recordSeq);
        auto sealed = record::SealPeerRecord(key, record::PeerRecord{id, recordSeq, announced});
        record = sealed ? std::move(*sealed) : std::vector<std::uint8_t>{};
        PushAll();
    }

    void PushAll()
    {
        if (!net) return;
        for (const auto& conn : net->Connections()) {
            auto [it, fresh] = pushing.try_emplace(conn->id, false);
            if (!fresh) {
                it->second = true;  // the running push sends again when done
                continue;
            }
            if (!Spawn(ctx.get_executor(), PushTo(conn), tasks)) pushing.erase(conn->id);
        }
    }

    Task<void> PushTo(network::ConnectionPtr conn)
    {
        OnExit done([this, id = conn->id] { pushing.erase(id); });
        const std::vector<std::string> push = {std::string(identify::PushProtocolId)};
        do {
            pushing[conn->id] = false;
            // What the peer takes is known once our identify of it is over (a push asked for
            // before that would otherwise be lost). Only peers that said they take pushes.
            co_await WaitIdentified(conn);
            if (conn->Closed() || !store->FirstSupportedProtocol(conn->remotePeer, push)) co_return;
            auto s = co_await net->OpenStream(conn);
            if (!s) co_return;
            auto neg = co_await WithTimeout(multistream::SelectOneOf(*s, push), OutboundNegotiationTimeout,
                                            "identify push negotiation");
            if (!neg) co_return;
            auto message = identify::BuildMessage(LocalInfo(), conn->remoteAddr);
            (void)co_await identify::Send(neg->stream, identify::EncodeForSending(std::move(message)));
        } while (pushing[conn->id] && !conn->Closed());
    }

    void OnConnected(const network::ConnectionPtr& conn)
    {
        if (!Spawn(ctx.get_executor(), Identify(conn), tasks)) {
            conn->identified = true;
            conn->identifyDone.Notify();
        }
    }

    // Asks the peer for identify on a new connection; marks the connection identified when done.
    Task<void> Identify(network::ConnectionPtr conn)
    {
        OnExit done([conn] {
            conn->identified = true;
            conn->identifyDone.Notify();
        });
        auto s = co_await net->OpenStream(conn);
        if (!s) co_return;
        const std::vector<std::string> protocols = {std::string(identify::ProtocolId)};
        auto neg = co_await WithTimeout(multistream::SelectOneOf(*s, protocols), OutboundNegotiationTimeout,
                                        "identify negotiation");
        if (!neg) co_return;
        auto message = co_await identify::Receive(neg->stream);
        if (!message) co_return;
        Consume(conn, *message, identify::Kind::Identify);
    }

    void Consume(const network::ConnectionPtr& conn, const identify::Message& message, identify::Kind kind)
    {
        auto consumed = identify::ConsumeMessage(*store, conn->remotePeer, conn->remoteAddr, message, kind);
        if (!consumed) return;  // a key of another peer: nothing of it is believed
        if (message.agentVersion && !conn->Closed() && net->Connected(conn->remotePeer)) {
            std::lock_guard lock(agentMutex);
            agents[conn->remotePeer] = *message.agentVersion;
        }
        if (kind == identify::Kind::Identify && message.observedAddr) Observe(conn, *message.observedAddr);
    }

    // Counts a peer's view of our address when it can say something about how others reach us.
    void Observe(const network::ConnectionPtr& conn, const Multiaddr& seen)
    {
        const auto scope = peerstore::AddrScope(seen);
        if (scope == peerstore::Scope::Loopback || scope == peerstore::Scope::Unroutable) return;
        std::vector<Multiaddr> listen;
        {
            std::lock_guard lock(addrMutex);
            listen = listenAddrs;
        }
        // The connection must use a listening port, or the peer saw an ephemeral mapping that
        // nobody else can dial.
        bool viaListener = false, transports = false;
        const auto local = conn->localAddr.Components();
        for (const Multiaddr& l : listen) {
            const auto lp = l.Components();
            if (lp.size() == local.size() && sameTransports(l, conn->localAddr) && lp.back().Bytes() == local.back().Bytes())
                viaListener = true;
            if (sameTransports(l, seen)) transports = true;
        }
        if (!viaListener || !transports) return;
        observed.Record(seen, conn->remoteAddr, Clock::now());
        auto active = observed.Activated(Clock::now());
        bool changed = false;
        {
            std::lock_guard lock(addrMutex);
            changed = active != activated;
            activated = std::move(active);
        }
        if (changed) CheckAddrs();
    }

    Task<void> OnStream(network::ConnectionPtr conn, ByteStreamPtr raw)
    {
        auto neg = co_await multistream::Handle(raw, Protocols(), multistream::IncomingNegotiationTimeout);
        if (!neg) co_return;
        const std::string& protocol = neg->protocol;
        if (protocol == identify::ProtocolId) {
            auto message = identify::BuildMessage(LocalInfo(), conn->remoteAddr);
            (void)co_await identify::Send(neg->stream, identify::EncodeForSending(std::move(message)));
        } else if (protocol == identify::PushProtocolId) {
            auto message = co_await identify::Receive(neg->stream);
            if (message) Consume(conn, *message, identify::Kind::Push);
        } else if (protocol == ping::ProtocolId) {
            (void)co_await ping::Serve(neg->stream);
        } else {
            auto it = handlers.find(protocol);
            // Once closing has begun no handler is called again.
            if (it == handlers.end() || closed) {
                neg->stream->Reset();
                co_return;
            }
            StreamHandlerFunc handler = it->second;  // a copy: the table may change meanwhile
            co_await handler(std::make_shared<HostStream>(neg->stream, conn->remotePeer, conn->remoteAddr, protocol,
                                                          net->MemoryPtr(), conn->id));
        }
    }

    Task<void> RefreshLoop()
    {
        while (!closed) {
            refreshTimer.expires_after(InterfaceRefreshInterval);
            auto [ec] = co_await refreshTimer.async_wait(UseTuple);
            if (ec || closed) co_return;
            auto sets = ReadInterfaceSets();
            {
                std::lock_guard lock(addrMutex);
                interfaces = std::move(sets);
                activated = observed.Activated(Clock::now());
            }
            CheckAddrs();
        }
    }

    static Task<void> WaitIdentified(network::ConnectionPtr conn)
    {
        while (!conn->identified) {
            const bool woke = co_await conn->identifyDone.Wait();
            if (!woke) break;
        }
    }

    Task<void> Shutdown()
    {
        // Connections first, so every stream reads "stream reset" and its users end on their
        // own; what is still running after that is cancelled.
        refreshTimer.cancel();
        co_await net->Close();
        (void)co_await tasks.Wait(network::CloseGrace);
        tasks.CancelAll();
        (void)co_await tasks.Wait(TaskCloseTimeout);
    }
};

}  // namespace host

Result<std::shared_ptr<Host>> Host::Create(HostOptions options)
{
    if (const char* pnet = std::getenv(std::string(host::ForcePnetVariable).c_str()); pnet && std::string_view(pnet) == "1")
        return MakeError(Errc::InvalidArgument,
                         "privnet: private network was not configured but is enforced by the environment");
    // Defaults apply only where the options left something unset.
    if (options.listenAddrs.empty())
        for (const char* text : {"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"}) options.listenAddrs.push_back(*Multiaddr::Parse(text));
    if (options.security.empty()) options.security = upgrade::SecurityProtocols();
    if (options.agentVersion.empty()) options.agentVersion = std::string(identify::AgentVersion());

    auto key = PrivateKey::Generate();
    if (!key) return key.error();
    auto impl = std::make_unique<host::Impl>(std::move(*key), std::move(options));
    if (impl->id.Empty()) return MakeError(Errc::Internal, "host: no peer ID for the new key");
    auto cert = tls::MakeCertificate(impl->key);
    if (!cert) return cert.error();

    network::Config config;
    config.upgrade.identity = &impl->key;
    config.upgrade.certificate = std::make_shared<const tls::Certificate>(std::move(*cert));
    config.upgrade.security = impl->options.security;
    config.self = impl->id;
    config.store = impl->store.get();
    config.limits = impl->options.limits;
    if (impl->options.connManager) config.connManager = *impl->options.connManager;
    config.notice = impl->options.notice;
    impl->net = std::make_unique<network::Network>(impl->ctx.get_executor(), std::move(config));
    if (auto listened = impl->net->Listen(impl->options.listenAddrs); !listened) return listened.error();

    host::Impl* raw = impl.get();
    impl->net->OnConnected([raw](const network::ConnectionPtr& c) { raw->OnConnected(c); });
    impl->net->OnDisconnected([raw](const network::ConnectionPtr& c) {
        if (raw->net->Connected(c->remotePeer)) return;
        std::lock_guard lock(raw->agentMutex);
        raw->agents.erase(c->remotePeer);
    });
    impl->net->OnStream([raw](network::ConnectionPtr c, ByteStreamPtr s) { return raw->OnStream(std::move(c), std::move(s)); });
    impl->listenAddrs = impl->net->ListenAddrs();
    impl->interfaces = host::ReadInterfaceSets();
    impl->CheckAddrs();

    auto host = std::make_shared<Host>(Private{}, std::move(impl));
    raw->net->Start();
    (void)p2p::Spawn(raw->ctx.get_executor(), raw->RefreshLoop(), raw->tasks);
    raw->running = true;
    raw->thread = std::thread([raw] { raw->ctx.run(); });
    return host;
}

Host::Host(Private, std::unique_ptr<host::Impl> impl) : impl_(std::move(impl)) {}

Host::~Host()
{
    if (!impl_) return;
    if (impl_->ctx.get_executor().running_in_this_thread()) {
        // The last reference went away on the network thread itself, which cannot join itself:
        // stop it and let it end on its own. Holders of a host close it before dropping it.
        impl_->closed = true;
        impl_->ctx.stop();
        if (impl_->thread.joinable()) impl_->thread.detach();
        (void)impl_.release();
        return;
    }
    (void)Close();
}

const PeerId& Host::ID() const { return impl_->id; }
std::vector<Multiaddr> Host::Addrs() const { return impl_->Addrs(); }
PeerStore& Host::Peerstore() { return *impl_->store; }
asio::any_io_executor Host::GetExecutor() const { return impl_->ctx.get_executor(); }
bool Host::Closed() const { return impl_->closed; }

std::optional<std::string> Host::AgentVersion(const PeerId& peer) const
{
    std::lock_guard lock(impl_->agentMutex);
    auto it = impl_->agents.find(peer);
    if (it == impl_->agents.end()) return std::nullopt;
    return it->second;
}

void Host::SetStreamHandler(std::string protocol, StreamHandlerFunc handler)
{
    host::Impl& impl = *impl_;
    (void)impl.RunOnThread([&] {
        impl.handlers[protocol] = std::move(handler);
        impl.PushAll();
    });
}

void Host::RemoveStreamHandler(const std::string& protocol)
{
    host::Impl& impl = *impl_;
    (void)impl.RunOnThread([&] {
        if (impl.handlers.erase(protocol) > 0) impl.PushAll();
    });
}

Task<Result<void>> Host::Connect(PeerInfo info)
{
    host::Impl& impl = *impl_;
    if (impl.closed || impl.net->Closed()) co_return host::hostClosed();
    if (info.ID == impl.id) co_return Error(make_error_code(network::NetErrc::DialSelf));
    (void)impl.store->AddTempAddrs(info.ID, info.Addrs);
    if (impl.net->Connected(info.ID)) co_return Result<void>{};
    auto conn = co_await impl.net->DialPeer(info.ID);
    if (!conn) co_return conn.error();
    co_await host::Impl::WaitIdentified(*conn);
    co_return Result<void>{};
}

Task<Result<StreamPtr>> Host::NewStream(PeerId peer, std::vector<std::string> protocols)
{
    host::Impl& impl = *impl_;
    if (impl.closed || impl.net->Closed()) co_return host::hostClosed();
    if (peer == impl.id) co_return Error(make_error_code(network::NetErrc::DialSelf));
    auto conn = impl.net->BestConnection(peer);
    if (!conn) {
        auto dialled = co_await impl.net->DialPeer(peer);
        if (!dialled) co_return dialled.error();
        conn = *dialled;
    }
    co_await host::Impl::WaitIdentified(conn);
    if (conn->Closed()) conn = impl.net->BestConnection(peer);
    if (!conn) co_return Error(make_error_code(network::NetErrc::ConnectionFailed));
    auto raw = co_await impl.net->OpenStream(conn);
    if (!raw) {
        if (conn->Closed()) co_return Error(make_error_code(network::NetErrc::ConnectionFailed));
        co_return raw.error();
    }
    if (auto known = impl.store->FirstSupportedProtocol(peer, protocols)) {
        auto lazy = multistream::SelectLazy(*raw, *known, impl.ctx.get_executor());
        co_return StreamPtr(std::make_shared<host::HostStream>(lazy, peer, conn->remoteAddr, *known,
                                                              impl.net->MemoryPtr(), conn->id));
    }
    auto neg = co_await WithTimeout(multistream::SelectOneOf(*raw, protocols), host::OutboundNegotiationTimeout,
                                    "protocol negotiation");
    if (!neg) co_return neg.error();
    co_return StreamPtr(std::make_shared<host::HostStream>(neg->stream, peer, conn->remoteAddr, neg->protocol,
                                                          impl.net->MemoryPtr(), conn->id));
}

Result<void> Host::Close()
{
    host::Impl& impl = *impl_;
    if (impl.ctx.get_executor().running_in_this_thread())
        return MakeError(Errc::InvalidArgument, "host: Close called on the network thread");
    std::lock_guard lock(impl.lifeMutex);
    if (!impl.running) return {};
    impl.running = false;
    impl.closed = true;
    std::promise<void> done;
    asio::co_spawn(impl.ctx, impl.Shutdown(), [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    impl.work.reset();
    impl.ctx.stop();
    if (impl.thread.joinable()) impl.thread.join();
    // The handlers (and whatever they hold, such as services holding this host) go now.
    impl.handlers.clear();
    return {};
}

TaskGroup& Host::taskGroup() { return impl_->tasks; }
Slots& Host::ReportedDials() { return impl_->reportedDials; }
network::KeepMarks::Mark Host::KeepPeer(const PeerId& peer) { return impl_->net->Keep().Keep(peer); }

}  // namespace p2p
