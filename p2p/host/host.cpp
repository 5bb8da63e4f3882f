// Host: creation, the network thread, the handler table and inbound dispatch, events for the
// protocol services (identify and ping among them), connect, new streams, the address list and
// closing.
#include "p2p/host/host.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "p2p/host/addrs.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/network/dial.hpp"
#include "p2p/network/error.hpp"
#include "p2p/network/network.hpp"
#include "p2p/protocol/autonat/client.hpp"
#include "p2p/protocol/identify/identify.hpp"
#include "p2p/protocol/identify/service.hpp"
#include "p2p/protocol/ping/service.hpp"
#include "p2p/protocol/relay/service.hpp"
#include "p2p/protocol/relay/transport.hpp"
#include "p2p/protocol/service.hpp"
#include "p2p/record/peerRecord.hpp"
#include "p2p/security/tls/certificate.hpp"
#include "p2p/transport/quic/quicTransport.hpp"
#include "p2p/transport/webtransport/wtTransport.hpp"
#include "p2p/transport/websocket/wsTransport.hpp"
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
    {}
    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override { return inner_->ReadSome(buf); }
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override { return inner_->Write(data); }
    Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
    void Reset() override { inner_->Reset(); }
    bool ReadableNow() const override { return inner_->ReadableNow(); }
    Task<Result<void>> WaitReadable() override { return inner_->WaitReadable(); }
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

}  // namespace

// The host's core: connections (through the network), the handler table with inbound dispatch,
// events for the protocol services, the address list and its signed record, the network thread.
class Impl final : public protocol::HostCore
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
    ~Impl() override
    {
        // Tasks are over (Close waited for them); drop the objects that hold I/O before the
        // context goes, the services first: they hold subscriptions to this core.
        autonatClient.reset();
        stopService.reset();
        pingService.reset();
        identifyService.reset();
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
    std::vector<std::pair<std::string, protocol::Handler>> handlers;  // in order of first registration
    std::map<std::uint64_t, protocol::EventFunc> subscribers;
    std::uint64_t nextSubscriber = 1;
    std::vector<Multiaddr> announced;
    std::vector<std::uint8_t> record;
    std::uint64_t recordSeq = 0;
    std::unique_ptr<identify::Service> identifyService;
    std::unique_ptr<ping::Service> pingService;
    std::unique_ptr<relay::StopService> stopService;
    std::unique_ptr<autonat::Client> autonatClient;

    // Host::Addrs reads the address list's inputs from any thread while the network thread
    // updates them.
    mutable std::mutex addrMutex;
    std::vector<Multiaddr> listenAddrs;
    InterfaceSets interfaces;
    std::vector<Multiaddr> activated;

    // Close and the calls that post onto the network thread take lifeMutex, so none posts after
    // the thread stopped. The network thread never takes it.
    std::mutex lifeMutex;
    bool running = false;
    // Set by Close on its caller's thread, read by Host::Closed on any thread and by dispatch on
    // the network thread.
    std::atomic<bool> closed{false};

    std::vector<Multiaddr> Addrs() const
    {
        std::lock_guard lock(addrMutex);
        return BuildAddrList(listenAddrs, interfaces.preferred, activated);
    }

    // protocol::HostCore
    void SetHandler(std::string protocol, protocol::Handler handler) override
    {
        auto it = std::find_if(handlers.begin(), handlers.end(), [&](const auto& h) { return h.first == protocol; });
        if (it != handlers.end())
            it->second = std::move(handler);
        else
            handlers.emplace_back(std::move(protocol), std::move(handler));
        Emit({protocol::Event::ProtocolsChanged, nullptr});
    }
    bool RemoveHandler(const std::string& protocol)
    {
        if (std::erase_if(handlers, [&](const auto& h) { return h.first == protocol; }) == 0) return false;
        Emit({protocol::Event::ProtocolsChanged, nullptr});
        return true;
    }
    std::vector<std::string> Protocols() const override
    {
        std::vector<std::string> p;
        for (const auto& [name, h] : handlers) p.push_back(name);
        return p;
    }
    protocol::Subscription Subscribe(protocol::EventFunc f) override
    {
        const std::uint64_t n = nextSubscriber++;
        subscribers.emplace(n, std::move(f));
        return protocol::Subscription([this, n] { subscribers.erase(n); });
    }
    network::Network& Net() override { return *net; }
    peerstore::Store& Store() override { return *store; }
    TaskGroup& Tasks() override { return tasks; }
    Executor GetExecutor() override { return ctx.get_executor(); }
    const PublicKey& LocalKey() const override { return pub; }
    const std::vector<Multiaddr>& Announced() const override { return announced; }
    const std::vector<std::uint8_t>& SignedRecord() const override { return record; }
    std::vector<Multiaddr> ListenAddrs() const override
    {
        std::lock_guard lock(addrMutex);
        return listenAddrs;
    }
    void SetObservedAddrs(std::vector<Multiaddr> addrs) override
    {
        bool changed = false;
        {
            std::lock_guard lock(addrMutex);
            changed = addrs != activated;
            activated = std::move(addrs);
        }
        if (changed) CheckAddrs();
    }
    void MarkIdentified(const network::ConnectionPtr& conn) override
    {
        conn->identified = true;
        conn->identifyDone.Notify();
        Emit({protocol::Event::Identified, conn});
    }

    // Tells every subscriber, in the order they subscribed; one may unsubscribe meanwhile.
    void Emit(const protocol::HostEvent& event)
    {
        std::vector<std::uint64_t> order;
        for (const auto& [n, f] : subscribers) order.push_back(n);
        for (std::uint64_t n : order)
            if (auto it = subscribers.find(n); it != subscribers.end()) it->second(event);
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

    // Rebuilds the signed record when the address list changed, and tells the services.
    void CheckAddrs()
    {
        auto now = Addrs();
        if (now == announced && !record.empty()) return;
        announced = std::move(now);
        recordSeq = record::NextSeq(recordSeq);
        auto sealed = record::SealPeerRecord(key, record::PeerRecord{id, recordSeq, announced});
        record = sealed ? std::move(*sealed) : std::vector<std::uint8_t>{};
        Emit({protocol::Event::AddrsChanged, nullptr});
    }

    // Inbound dispatch: the handler table alone.
    Task<void> OnStream(network::ConnectionPtr conn, ByteStreamPtr raw)
    {
        auto neg = co_await multistream::Handle(raw, Protocols(), multistream::IncomingNegotiationTimeout);
        if (!neg) co_return;
        auto it =
            std::find_if(handlers.begin(), handlers.end(), [&](const auto& h) { return h.first == neg->protocol; });
        if (it == handlers.end()) {
            neg->stream->Reset();
            co_return;
        }
        protocol::Handler handler = it->second;  // a copy: the table may change meanwhile
        // Named, not a temporary inside co_await: GCC destroys such aggregate temporaries twice.
        protocol::Inbound inbound{std::move(conn), neg->stream, neg->protocol};
        co_await handler(std::move(inbound));
    }

    // A handler set through the public API, which sees the stream as a Stream.
    Task<void> ServeUser(StreamHandlerFunc handler, protocol::Inbound in)
    {
        // Once closing has begun no such handler is called again.
        if (closed) {
            in.stream->Reset();
            co_return;
        }
        co_await handler(std::make_shared<HostStream>(in.stream, in.conn->remotePeer, in.conn->remoteAddr, in.protocol,
                                                      net->MemoryPtr(), in.conn->id));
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
            }
            Emit({protocol::Event::Tick, nullptr});
            CheckAddrs();
        }
    }

    Task<void> Shutdown()
    {
        // Background work first: no AutoNAT request starts or runs on a closing host. Then the
        // connections, so every stream reads "stream reset" and its users end on their own;
        // what is still running after that is cancelled.
        refreshTimer.cancel();
        co_await autonatClient->Stop();
        co_await net->Close();
        (void)co_await tasks.Wait(network::CloseGrace);
        tasks.CancelAll();
        (void)co_await tasks.Wait(TaskCloseTimeout);
    }
};

}  // namespace host

Result<std::shared_ptr<Host>> Host::Create(HostOptions options)
{
    if (const char* pnet = std::getenv(std::string(host::ForcePnetVariable).c_str());
        pnet && std::string_view(pnet) == "1")
        return MakeError(Errc::InvalidArgument,
                         "privnet: private network was not configured but is enforced by the environment");
    // Defaults apply only where the options left something unset.
    if (options.listenAddrs.empty())
        for (const char* text : {"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"})
            options.listenAddrs.push_back(*Multiaddr::Parse(text));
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
    const upgrade::Config upgradeConfig = config.upgrade;
    impl->net = std::make_unique<network::Network>(impl->ctx.get_executor(), std::move(config));
    // Every host dials WebSocket besides TCP (no listener). The dial's own watchdog closes its
    // socket at the dialler's limit for the address, whatever step it is in.
    impl->net->AddTransport(std::make_unique<ws::WsTransport>(network::AttemptTimeout));
    // And QUIC, which secures and multiplexes itself; the handshake's own limit is the dialler's.
    auto quicTransport =
        quic::QuicTransport::Make(impl->ctx.get_executor(), *upgradeConfig.certificate, network::AttemptTimeout);
    if (!quicTransport) return quicTransport.error();
    impl->net->AddTransport(std::move(*quicTransport));
    // And WebTransport, over QUIC as well, authenticated by Noise inside the session.
    auto wtTransport = wt::WebTransportTransport::Make(impl->ctx.get_executor(), &impl->key, *upgradeConfig.certificate,
                                                       network::AttemptTimeout);
    if (!wtTransport) return wtTransport.error();
    impl->net->AddTransport(std::move(*wtTransport));
    for (const auto& make : impl->options.transports) impl->net->AddTransport(make(impl->ctx.get_executor()));
    // Last: relayed addresses are for peers no other transport reaches, and the relay transport
    // dials the relay itself through the ones before it.
    impl->net->AddTransport(std::make_unique<relay::Transport>(*impl->net, *impl->store));
    if (auto listened = impl->net->Listen(impl->options.listenAddrs); !listened) return listened.error();

    host::Impl* raw = impl.get();
    impl->net->OnConnected([raw](const network::ConnectionPtr& c) { raw->Emit({protocol::Event::Connected, c}); });
    impl->net->OnDisconnected([raw](const network::ConnectionPtr& c) {
        raw->Emit({protocol::Event::Disconnected, c});
    });
    impl->net->OnStream(
        [raw](network::ConnectionPtr c, ByteStreamPtr s) { return raw->OnStream(std::move(c), std::move(s)); });
    // The services every host runs; each registers its handlers and subscribes to the events.
    impl->identifyService = std::make_unique<identify::Service>(*impl, impl->options.agentVersion);
    impl->pingService = std::make_unique<ping::Service>(*impl);
    impl->stopService = std::make_unique<relay::StopService>(*impl, upgradeConfig);
    autonat::Config autonatConfig;
    autonatConfig.log = impl->options.warning;
    if (!autonatConfig.log)
        autonatConfig.log = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    impl->autonatClient = std::make_unique<autonat::Client>(*impl, std::move(autonatConfig));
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

autonat::Reachability Host::Reachability() const { return impl_->autonatClient->Current(); }

void Host::OnReachability(ReachabilityFunc f)
{
    host::Impl& impl = *impl_;
    (void)impl.RunOnThread([&] { impl.autonatClient->OnChange(std::move(f)); });
}

std::optional<std::string> Host::AgentVersion(const PeerId& peer) const
{
    return impl_->identifyService->AgentVersion(peer);
}

void Host::SetStreamHandler(std::string protocol, StreamHandlerFunc handler)
{
    host::Impl& impl = *impl_;
    (void)impl.RunOnThread([&] {
        impl.SetHandler(std::move(protocol), [&impl, handler = std::move(handler)](protocol::Inbound in) {
            return impl.ServeUser(handler, std::move(in));
        });
    });
}

void Host::RemoveStreamHandler(const std::string& protocol)
{
    host::Impl& impl = *impl_;
    (void)impl.RunOnThread([&] { (void)impl.RemoveHandler(protocol); });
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
    co_await identify::Service::WaitIdentified(*conn);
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
    co_await identify::Service::WaitIdentified(conn);
    if (conn->Closed()) conn = impl.net->BestConnection(peer);
    if (!conn) co_return Error(make_error_code(network::NetErrc::ConnectionFailed));
    auto raw = co_await impl.net->OpenStream(conn);
    if (!raw) {
        if (conn->Closed()) co_return Error(make_error_code(network::NetErrc::ConnectionFailed));
        co_return raw.error();
    }
    if (auto known = impl.store->FirstSupportedProtocol(peer, protocols)) {
        auto lazy = multistream::SelectLazy(*raw, *known, impl.ctx.get_executor());
        co_return StreamPtr(
            std::make_shared<host::HostStream>(lazy, peer, conn->remoteAddr, *known, impl.net->MemoryPtr(), conn->id));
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
