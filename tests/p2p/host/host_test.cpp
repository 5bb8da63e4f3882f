// Two and three hosts on 127.0.0.1: connect, identify, streams, closing and the error texts.
#include "p2p/host/host.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "p2p/base/format.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/network/error.hpp"
#include "p2p/network/network.hpp"
#include "p2p/transport/tcp/tcp.hpp"
#include "tests/p2p/host/hostFixture.hpp"

namespace {

using namespace hosttest;
using p2p::Host;
using p2p::HostPtr;
using p2p::Multiaddr;
using p2p::PeerInfo;

HostPtr makeHost()
{
    auto h = Host::Create(LoopbackOptions());
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
    return h ? *h : nullptr;
}

p2p::PeerId randomPeer()
{
    auto key = p2p::PrivateKey::Generate();
    return *p2p::PeerId::FromPublicKey(key->GetPublic());
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
unsigned short closedPort(int type = SOCK_STREAM)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

p2p::Result<void> connect(Host& from, Host& to)
{
    return RunOn(from, from.Connect(PeerInfo{to.ID(), {LoopbackAddr(to)}}));
}

p2p::Task<std::string> echoOver(Host& host, p2p::PeerId peer, std::vector<std::string> protocols, std::string text,
                                bool* lazy = nullptr)
{
    auto s = co_await host.NewStream(peer, protocols);
    if (!s) co_return "error: " + s.error().Message();
    (void)lazy;
    auto written = co_await WriteText(*s, text);
    if (!written) co_return "write failed";
    (void)co_await (*s)->CloseWrite();
    co_return co_await ReadAll(*s);
}

TEST(Host, ConnectIdentifiesBothWaysAndStreamsEcho)
{
    auto a = makeHost(), b = makeHost();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->ID(), b->ID());
    std::atomic<int> calls = 0;
    a->SetStreamHandler(std::string(EchoProtocol), [&calls](p2p::StreamPtr s) -> p2p::Task<void> {
        ++calls;
        EXPECT_EQ(s->Protocol(), EchoProtocol);
        co_await echo(s);
    });

    ASSERT_TRUE(connect(*b, *a));
    // Connect returned after identify: B knows A's key, protocols and addresses.
    auto protos = b->Peerstore().Protocols(a->ID());
    for (std::string_view p : {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", "/echo/1.0.0"})
        EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;
    EXPECT_TRUE(b->Peerstore().PubKey(a->ID()).has_value());
    auto addrs = b->Peerstore().Addrs(a->ID());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), LoopbackAddr(*a)), addrs.end());
    // A asked B too.
    EXPECT_TRUE(WaitFor([&] { return !a->Peerstore().Protocols(b->ID()).empty(); }));
    EXPECT_TRUE(a->Peerstore().IsConnected(b->ID()));

    // Known protocol: lazy proposal; the answer arrives with the first read.
    EXPECT_EQ(RunOn(*b, echoOver(*b, a->ID(), {"/echo/1.0.0"}, "lazy hello")), "lazy hello");
    // Unknown to the store: full negotiation, the second proposal accepted.
    ASSERT_TRUE(b->Peerstore().SetProtocols(a->ID(), std::vector<std::string>{}));
    EXPECT_EQ(RunOn(*b, echoOver(*b, a->ID(), {"/other/1.0.0", "/echo/1.0.0"}, "negotiated")), "negotiated");
    EXPECT_TRUE(WaitFor([&] { return calls == 2; }));

    // Connecting again to a connected peer returns at once on the same connection.
    ASSERT_TRUE(connect(*b, *a));
    EXPECT_TRUE(a->Close());
    EXPECT_TRUE(b->Close());
}

TEST(Host, HandlerRegisteredLaterIsPushedToConnectedPeers)
{
    auto a = makeHost(), b = makeHost();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(connect(*b, *a));
    a->SetStreamHandler("/late/1.0.0", [](p2p::StreamPtr s) -> p2p::Task<void> { co_await echo(s); });
    EXPECT_TRUE(WaitFor([&] {
        auto p = b->Peerstore().Protocols(a->ID());
        return std::find(p.begin(), p.end(), "/late/1.0.0") != p.end();
    }));
    a->RemoveStreamHandler("/late/1.0.0");
    EXPECT_TRUE(WaitFor([&] {
        auto p = b->Peerstore().Protocols(a->ID());
        return std::find(p.begin(), p.end(), "/late/1.0.0") == p.end();
    }));
}

TEST(Host, ManyStreamsEachGetTheirOwnHandlerCall)
{
    auto a = makeHost(), b = makeHost();
    ASSERT_TRUE(a && b);
    std::atomic<int> calls = 0;
    a->SetStreamHandler(std::string(EchoProtocol), [&calls](p2p::StreamPtr s) -> p2p::Task<void> {
        ++calls;
        co_await echo(s);
    });
    ASSERT_TRUE(connect(*b, *a));
    constexpr int streams = 20;
    auto many = [](Host& h, p2p::PeerId peer) -> p2p::Task<int> {
        int ok = 0;
        const std::vector<std::string> protocols = {"/echo/1.0.0"};
        for (int i = 0; i < streams; ++i) {
            const std::string text = "x" + std::to_string(i);
            const std::string reply = co_await echoOver(h, peer, protocols, text);
            if (reply == text) ++ok;
        }
        co_return ok;
    };
    EXPECT_EQ(RunOn(*b, many(*b, a->ID())), streams);
    EXPECT_TRUE(WaitFor([&] { return calls == streams; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, streams);
}

TEST(Host, CloseResetsStreamsOnBothSidesAndIsIdempotent)
{
    auto a = makeHost(), b = makeHost();
    ASSERT_TRUE(a && b);
    std::promise<std::string> remoteEnd;
    a->SetStreamHandler(std::string(EchoProtocol), [&remoteEnd](p2p::StreamPtr s) -> p2p::Task<void> {
        std::string end;
        (void)co_await ReadAll(s, &end);
        remoteEnd.set_value(end);
    });
    // B serves echo too, and counts its handlers called and still running.
    std::atomic<int> bCalls = 0, bRunning = 0;
    b->SetStreamHandler(std::string(EchoProtocol), [&bCalls, &bRunning](p2p::StreamPtr s) -> p2p::Task<void> {
        ++bCalls;
        ++bRunning;
        struct Leave
        {
            std::atomic<int>& running;
            ~Leave() { --running; }
        } leave{bRunning};
        co_await echo(s);
    });
    const auto bPort = static_cast<unsigned short>(std::stoi(LoopbackAddr(*b).Components()[1].ValueString()));
    ASSERT_TRUE(connect(*b, *a));
    std::promise<std::string> localEnd;
    auto reader = [](Host& h, p2p::PeerId peer, std::promise<std::string>& out) -> p2p::Task<void> {
        const std::vector<std::string> protocols = {"/echo/1.0.0"};
        auto s = co_await h.NewStream(peer, protocols);
        if (!s) {
            out.set_value("open: " + s.error().Message());
            co_return;
        }
        (void)co_await WriteText(*s, "hi");
        std::string end;
        (void)co_await ReadAll(*s, &end);
        out.set_value(end);
    };
    // Spawn runs on the network thread: hop there.
    auto spawn = [&]() -> p2p::Task<bool> { co_return b->Spawn(reader(*b, a->ID(), localEnd)).has_value(); };
    ASSERT_TRUE(RunOn(*b, spawn()));
    // And a stream the other way, served by B's handler when B closes.
    std::promise<std::string> aReaderEnd;
    auto spawnOnA = [&]() -> p2p::Task<bool> { co_return a->Spawn(reader(*a, b->ID(), aReaderEnd)).has_value(); };
    ASSERT_TRUE(RunOn(*a, spawnOnA()));
    ASSERT_TRUE(WaitFor([&] { return bRunning == 1; }));
    // The handler is reading once A's side shows the stream.
    ASSERT_TRUE(WaitFor([&] { return a->Peerstore().IsConnected(b->ID()); }));
    std::this_thread::sleep_for(200ms);

    ASSERT_TRUE(b->Close());
    // Close returned: B's handlers have ended, none is left running.
    EXPECT_EQ(bRunning, 0);
    auto aRead = aReaderEnd.get_future();
    ASSERT_EQ(aRead.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(aRead.get(), "stream reset");
    auto remote = remoteEnd.get_future();
    ASSERT_EQ(remote.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(remote.get(), "stream reset");
    auto local = localEnd.get_future();
    ASSERT_EQ(local.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(local.get(), "stream reset");

    EXPECT_TRUE(b->Closed());
    EXPECT_TRUE(b->Close());                                                                    // again: nothing to do
    b->SetStreamHandler("/after/1.0.0", [](p2p::StreamPtr) -> p2p::Task<void> { co_return; });  // ignored
    // A sees the connection go.
    EXPECT_TRUE(WaitFor([&] { return !a->Peerstore().IsConnected(b->ID()); }));

    // The listening port is free again: a new listener takes it.
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(bPort);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << bPort << " still taken";
        EXPECT_EQ(listen(fd, 1), 0);
        close(fd);
    }
    // Nothing of B serves any more: a new stream from A finds no one, and B's handler was called
    // for A's first stream only.
    auto late = RunOn(*a, a->NewStream(b->ID(), {std::string(EchoProtocol)}));
    EXPECT_FALSE(late);
    EXPECT_EQ(bCalls, 1);
    EXPECT_TRUE(a->Close());
}

TEST(Host, ErrorTexts)
{
    auto a = makeHost(), b = makeHost();
    ASSERT_TRUE(a && b);
    const auto stranger = randomPeer();
    const auto port = closedPort();
    const auto unreachable = *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
    const auto wsStranger = randomPeer();
    const auto unreachableWs = *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/ws");
    const auto quicStranger = randomPeer();
    const auto wtStranger = randomPeer();
    const auto unreachableQuic =
        *p2p::Multiaddr::Parse("/ip4/127.0.0.1/udp/" + std::to_string(closedPort(SOCK_DGRAM)) + "/quic-v1");

    struct Case
    {
        std::string name;
        PeerInfo info;
        std::string prefix;  // of the error text
    };
    const Case cases[] = {
        {"self", {b->ID(), {LoopbackAddr(*b)}}, "dial to self attempted"},
        {"no addresses", {stranger, {}}, "no addresses"},
        {"only an address no transport dials",
         {randomPeer(), {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/udp/4001")}},
         "no good addresses"},
        {"webtransport without certhash",
         {wtStranger, {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/udp/4001/quic-v1/webtransport")}},
         "failed to dial " + wtStranger.String() +
             ":\n  * [/ip4/127.0.0.1/udp/4001/quic-v1/webtransport] webtransport: the address has no certhash"},
        {"unreachable",
         {stranger, {unreachable}},
         "failed to dial " + stranger.String() + ":\n  * [" + unreachable.String() + "] "},
        {"held back",
         {stranger, {unreachable}},
         "failed to dial " + stranger.String() + ":\n  * [" + unreachable.String() + "] dial backoff"},
        {"unreachable over ws",
         {wsStranger, {unreachableWs}},
         "failed to dial " + wsStranger.String() + ":\n  * [" + unreachableWs.String() + "] tcp connect: "},
        {"unreachable over quic",
         {quicStranger, {unreachableQuic}},
         "failed to dial " + quicStranger.String() + ":\n  * [" + unreachableQuic.String() +
             "] quic: connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunOn(*b, b->Connect(c.info));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
    }

    // More failures than are listed: the rest are counted.
    // The system may hand out a released port again, and the dialer drops repeated addresses.
    std::set<unsigned short> ports;
    while (ports.size() < 18) ports.insert(closedPort());
    PeerInfo many{randomPeer(), {}};
    for (unsigned short p : ports)
        many.Addrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(p)));
    auto r = RunOn(*b, b->Connect(many));
    ASSERT_FALSE(r);
    const std::string text = r.error().Message();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17) << text;
    EXPECT_TRUE(text.ends_with("\n    ... skipping 2 errors ...")) << text;

    // A peer that does not serve the protocol.
    ASSERT_TRUE(connect(*b, *a));
    auto s = RunOn(*b, b->NewStream(a->ID(), {"/dnn/1.0.0"}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "protocols not supported: [/dnn/1.0.0]");
}

TEST(Host, CreateFailuresLeaveNothingRunning)
{
    ::setenv("LIBP2P_FORCE_PNET", "1", 1);
    auto pnet = Host::Create(LoopbackOptions());
    ::unsetenv("LIBP2P_FORCE_PNET");
    ASSERT_FALSE(pnet);
    EXPECT_EQ(pnet.error().Message(), "privnet: private network was not configured but is enforced by the environment");

    p2p::HostOptions options;
    options.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/203.0.113.77/tcp/0"));  // not ours
    auto bad = Host::Create(options);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("failed to listen on any addresses: [")) << bad.error().Message();
    EXPECT_TRUE(bad.error().Message().ends_with("]"));
}

TEST(Host, AddrsExpandUnspecifiedListenAddressSorted)
{
    p2p::HostOptions options;
    options.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"));
    auto h = Host::Create(options);
    ASSERT_TRUE(h);
    auto addrs = (*h)->Addrs();
    ASSERT_FALSE(addrs.empty());
    EXPECT_TRUE(
        std::is_sorted(addrs.begin(), addrs.end(), [](const auto& x, const auto& y) { return x.Bytes() < y.Bytes(); }));
    for (const auto& a : addrs) {
        EXPECT_TRUE(a.String().starts_with("/ip4/")) << a.String();
        EXPECT_EQ(a.String().find("0.0.0.0"), std::string::npos);
    }
    // Each entry is dialable: a second host reaches the first through the last one.
    auto other = makeHost();
    ASSERT_TRUE(other);
    EXPECT_TRUE(RunOn(*other, other->Connect(PeerInfo{(*h)->ID(), {addrs.back()}})));
}

}  // namespace

namespace {

TEST(Host, DialsDnsNamesThroughTheResolver)
{
    auto a = makeHost(), b = makeHost();
    ASSERT_TRUE(a && b);
    const auto port = LoopbackAddr(*a).Components()[1].ValueString();
    auto byName = p2p::Multiaddr::Parse("/dns4/localhost/tcp/" + port);
    ASSERT_TRUE(byName);
    auto r = RunOn(*b, b->Connect(PeerInfo{a->ID(), {*byName}}));
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(b->Peerstore().IsConnected(a->ID()));
}

}  // namespace

namespace {

// Listens on `count` loopback ports, takes every connection and holds it; once no new one has
// come for a while, resets all it holds. Records the most connections held at once.
class HoldingListeners
{
public:
    explicit HoldingListeners(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            listen(fd, 64);
            socklen_t len = sizeof addr;
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            fds_.push_back(fd);
            ports_.push_back(ntohs(addr.sin_port));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~HoldingListeners()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    HoldingListeners(const HoldingListeners&) = delete;
    HoldingListeners& operator=(const HoldingListeners&) = delete;

    const std::vector<unsigned short>& Ports() const { return ports_; }
    int MostHeld() const { return mostHeld_; }
    int Accepted() const { return accepted_; }

private:
    void run()
    {
        std::vector<int> held;
        auto lastAccept = std::chrono::steady_clock::now();
        while (!stop_) {
            bool any = false;
            for (int fd : fds_) {
                const int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                any = true;
                held.push_back(c);
                ++accepted_;
                mostHeld_ = std::max(mostHeld_.load(), static_cast<int>(held.size()));
            }
            const auto now = std::chrono::steady_clock::now();
            if (any) lastAccept = now;
            // A quiet spell: the dialer holds back the rest; let the held attempts fail at once.
            if (!held.empty() && now - lastAccept > 500ms) {
                for (int c : held) {
                    const linger reset{1, 0};
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    close(c);
                }
                held.clear();
            }
            std::this_thread::sleep_for(5ms);
        }
        for (int c : held) close(c);
    }

    std::vector<int> fds_;
    std::vector<unsigned short> ports_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> mostHeld_ = 0, accepted_ = 0;
    std::thread thread_;
};

TEST(Host, DialsAtMostEightAddressesOfOnePeerAtOnce)
{
    auto b = makeHost();
    ASSERT_TRUE(b);
    HoldingListeners listeners(20);
    PeerInfo info{randomPeer(), {}};
    for (unsigned short port : listeners.Ports())
        info.Addrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
    auto r = RunOn(*b, b->Connect(info));
    ASSERT_FALSE(r);
    EXPECT_EQ(listeners.MostHeld(), 8);
    EXPECT_EQ(listeners.Accepted(), 20);
    EXPECT_TRUE(r.error().Message().ends_with("\n    ... skipping 4 errors ...")) << r.error().Message();
}

// Opens a `protocol` stream from h to peer and keeps it in `keep`, writes a byte and returns the
// first byte of the answer, or the error's text: a refused stream reads as "stream reset".
p2p::Task<std::string> openKept(Host& h, p2p::PeerId peer, std::string_view protocol, std::vector<p2p::StreamPtr>& keep)
{
    std::vector<std::string> protocols = {std::string(protocol)};
    auto s = co_await h.NewStream(peer, std::move(protocols));
    if (!s) co_return "open: " + s.error().Message();
    keep.push_back(*s);
    (void)co_await WriteText(*s, "x");
    std::uint8_t buf[1];
    auto n = co_await (*s)->ReadSome(buf);
    if (!n) co_return n.error().Message();
    co_return std::string(1, static_cast<char>(buf[0]));
}

TEST(Host, ResourceManagerRefusesConnectionsAndStreamsBeyondItsLimits)
{
    p2p::network::Limits limits;
    limits.connections = 1;
    limits.streamsPerPeer = 3;
    auto options = LoopbackOptions();
    options.limits = limits;
    auto created = Host::Create(options);
    ASSERT_TRUE(created);
    auto a = *created, b = makeHost(), c = makeHost();
    ASSERT_TRUE(b && c);
    for (auto* h : {a.get(), b.get()})
        h->SetStreamHandler(std::string(EchoProtocol), [](p2p::StreamPtr s) -> p2p::Task<void> { co_await echo(s); });
    ASSERT_TRUE(connect(*b, *a));
    ASSERT_TRUE(WaitFor([&] { return !a->Peerstore().Protocols(b->ID()).empty(); }));

    // Connections: the one place is taken, so C's connection is refused and A dials nobody.
    auto refused = connect(*c, *a);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with("failed to dial " + a->ID().String() + ":"))
        << refused.error().Message();
    auto outbound = RunOn(*a, a->Connect(PeerInfo{c->ID(), {LoopbackAddr(*c)}}));
    ASSERT_FALSE(outbound);
    EXPECT_EQ(outbound.error().Message(), "resource limit exceeded: connections (limit 1)");
    EXPECT_TRUE(outbound.error() == make_error_code(p2p::network::NetErrc::ResourceLimit));

    // Streams: B keeps three echo streams open on A; A resets the fourth.
    std::vector<p2p::StreamPtr> held;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RunOn(*b, openKept(*b, a->ID(), EchoProtocol, held)), "x") << i;
    EXPECT_EQ(RunOn(*b, openKept(*b, a->ID(), EchoProtocol, held)), "stream reset");
    // A's own streams to B count against the same peer: none is opened.
    std::vector<p2p::StreamPtr> fromA;
    EXPECT_EQ(RunOn(*a, openKept(*a, b->ID(), EchoProtocol, fromA)),
              "open: resource limit exceeded: streams of peer " + b->ID().String() + " (limit 3)");
    // A stream that ends gives its place back. Streams are dropped on their network thread.
    auto drop = [](std::vector<p2p::StreamPtr>& v, bool resetFirst) -> p2p::Task<bool> {
        if (resetFirst) {
            v.front()->Reset();
            v.erase(v.begin());
        } else {
            v.clear();
        }
        co_return true;
    };
    RunOn(*b, drop(held, true));
    EXPECT_TRUE(WaitFor([&] { return RunOn(*a, openKept(*a, b->ID(), EchoProtocol, fromA)) == "x"; }, 5s));
    RunOn(*b, drop(held, false));
    RunOn(*a, drop(fromA, false));
}

// A handler that hands its streams on and returns at once (as the DNN handler does) still has
// them counted against the connection's inbound limit while they are open.
TEST(Host, StreamsKeptPastTheirHandlerCountAgainstTheConnectionLimit)
{
    p2p::network::Limits limits;
    limits.inboundStreamsPerConnection = 3;
    auto options = LoopbackOptions();
    options.limits = limits;
    auto created = Host::Create(options);
    ASSERT_TRUE(created);
    auto a = *created, b = makeHost();
    ASSERT_TRUE(b);
    static constexpr std::string_view KeepProtocol = "/keep/1.0.0";
    std::vector<p2p::StreamPtr> kept;  // A's network thread only
    a->SetStreamHandler(std::string(KeepProtocol), [&kept](p2p::StreamPtr s) -> p2p::Task<void> {
        kept.push_back(s);
        (void)co_await WriteText(s, "k");
    });
    ASSERT_TRUE(connect(*b, *a));
    ASSERT_TRUE(WaitFor([&] { return !a->Peerstore().Protocols(b->ID()).empty(); }));

    // Each stream: B writes a byte and reads A's answer, or the reset of a refused stream.
    std::vector<p2p::StreamPtr> opened;  // B's network thread only
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RunOn(*b, openKept(*b, a->ID(), KeepProtocol, opened)), "k") << i;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(RunOn(*b, openKept(*b, a->ID(), KeepProtocol, opened)), "stream reset") << i;
    EXPECT_EQ(RunOn(*a, [](std::vector<p2p::StreamPtr>& v) -> p2p::Task<std::size_t> { co_return v.size(); }(kept)),
              3u);

    // Dropping the kept streams gives their places back.
    auto drop = [](std::vector<p2p::StreamPtr>& v) -> p2p::Task<bool> {
        v.clear();
        co_return true;
    };
    RunOn(*a, drop(kept));
    EXPECT_EQ(RunOn(*b, openKept(*b, a->ID(), KeepProtocol, opened)), "k");
    RunOn(*b, drop(opened));
    RunOn(*a, drop(kept));
    EXPECT_TRUE(a->Close());
    EXPECT_TRUE(b->Close());
}

// A transport registered through the options is chosen for the addresses it can dial: here a
// stand-in for /http addresses (which no built-in transport dials) that dials the TCP address
// under them.
TEST(Host, DialsThroughATransportOfTheOptions)
{
    class Tunnel final : public p2p::transport::Transport
    {
    public:
        explicit Tunnel(std::atomic<int>& dials) : dials_(dials) {}
        std::string_view Name() const override { return "tunnel"; }
        std::optional<Multiaddr> CanDial(const Multiaddr& addr, const p2p::PeerId&) const override
        {
            auto parts = addr.Components();
            if (parts.size() != 3 || parts[2].Name() != "http") return std::nullopt;
            return addr;
        }
        p2p::Task<p2p::Result<p2p::transport::Dialled>> Dial(Multiaddr addr, p2p::PeerId) override
        {
            ++dials_;
            auto parts = addr.Components();
            parts.pop_back();
            auto raw = co_await p2p::tcp::Dial(Multiaddr::Join(parts));
            if (!raw) co_return raw.error();
            co_return p2p::transport::Dialled{(*raw)->LocalAddr(), *raw, std::nullopt};
        }

    private:
        std::atomic<int>& dials_;
    };
    std::atomic<int> dials = 0;
    auto options = LoopbackOptions();
    options.transports.push_back([&dials](const p2p::Executor&) { return std::make_unique<Tunnel>(dials); });
    auto created = Host::Create(options);
    ASSERT_TRUE(created);
    auto a = makeHost(), b = makeHost(), c = *created;
    ASSERT_TRUE(a && b);
    const auto http = *Multiaddr::Parse(LoopbackAddr(*a).String() + "/http");

    // Without the transport, nothing dials such an address.
    auto refused = RunOn(*b, b->Connect(PeerInfo{a->ID(), {http}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "no good addresses");
    ASSERT_TRUE(RunOn(*c, c->Connect(PeerInfo{a->ID(), {http}})));
    EXPECT_EQ(dials, 1);
    EXPECT_TRUE(c->Peerstore().PubKey(a->ID()).has_value());
    for (auto* h : {a.get(), b.get(), c.get()}) EXPECT_TRUE(h->Close());
}

// A WebSocket server on 127.0.0.1 that takes every connection and its upgrade request and never
// answers; records how many connections came and how many the client has since closed.
class StalledUpgrades
{
public:
    StalledUpgrades()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StalledUpgrades()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    StalledUpgrades(const StalledUpgrades&) = delete;
    StalledUpgrades& operator=(const StalledUpgrades&) = delete;

    Multiaddr Addr(const p2p::PeerId& peer) const
    {
        return *Multiaddr::Parse(p2p::Sprintf("/ip4/127.0.0.1/tcp/%d/ws/p2p/%s", port_, peer));
    }
    int Accepted() const { return accepted_; }
    int Ended() const { return ended_; }

private:
    void run()
    {
        std::vector<int> open;
        while (!stop_) {
            if (const int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK); c >= 0) {
                open.push_back(c);
                ++accepted_;
            }
            std::erase_if(open, [this](int c) {
                char buf[4096];
                const auto n = recv(c, buf, sizeof buf, 0);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return false;
                close(c);
                ++ended_;
                return true;
            });
            std::this_thread::sleep_for(5ms);
        }
        for (int c : open) close(c);
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<int> accepted_ = 0, ended_ = 0;
    std::thread thread_;
};

// A WebSocket attempt stalled in its HTTP upgrade ends as soon as it is no longer wanted: when
// another address of the peer won, and when the host closes. Neither waits for its own time limit
// (5 s on loopback).
TEST(Host, StalledWebSocketAttemptsEndWhenCancelled)
{
    auto a = makeHost(), b = makeHost(), c = makeHost();
    ASSERT_TRUE(a && b && c);
    {
        SCOPED_TRACE("another address won");
        StalledUpgrades stalled;
        auto r = RunOn(*b, b->Connect(PeerInfo{a->ID(), {stalled.Addr(a->ID()), LoopbackAddr(*a)}}));
        ASSERT_TRUE(r) << r.error().Message();
        // Both attempts start together and the ws one connects long before the TCP one has its
        // handshakes done; now that TCP won, it ends.
        EXPECT_TRUE(WaitFor([&] { return stalled.Accepted() == 1 && stalled.Ended() == 1; }, 2s));
    }
    {
        SCOPED_TRACE("host closed");
        StalledUpgrades stalled;
        auto dial = std::async(std::launch::async, [&] {
            return RunOn(*c, c->Connect(PeerInfo{a->ID(), {stalled.Addr(a->ID())}}));
        });
        ASSERT_TRUE(WaitFor([&] { return stalled.Accepted() == 1; }));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c->Close());
        // Close gives its other work a grace period; a dial it cancels at once.
        EXPECT_LT(std::chrono::steady_clock::now() - start, p2p::network::CloseGrace);
        EXPECT_FALSE(dial.get());
        EXPECT_TRUE(WaitFor([&] { return stalled.Ended() == 1; }, 2s));
    }
    EXPECT_TRUE(a->Close());
    EXPECT_TRUE(b->Close());
}

TEST(Host, ConnectionManagerClosesNewestUnmarkedPeersPastTheirGrace)
{
    struct Case
    {
        std::string name;
        std::chrono::milliseconds grace;
        bool markNewest;     // A marks C, the newer peer, as worth keeping
        std::string closed;  // "b", "c" or "" for none
    };
    for (const Case& k : {Case{"past grace", 0ms, false, "c"}, Case{"newer peer marked", 0ms, true, "b"},
                          Case{"within grace", 3600'000ms, false, ""}}) {
        SCOPED_TRACE(k.name);
        auto options = LoopbackOptions();
        options.connManager = p2p::network::ConnManagerConfig{1, 2, k.grace, 100ms};
        auto created = Host::Create(options);
        ASSERT_TRUE(created);
        auto a = *created, b = makeHost(), c = makeHost();
        ASSERT_TRUE(b && c);
        ASSERT_TRUE(connect(*b, *a));
        std::this_thread::sleep_for(300ms);  // below the high mark: nothing happens
        ASSERT_TRUE(a->Peerstore().IsConnected(b->ID()));
        // Marks live on the network thread.
        p2p::network::KeepMarks::Mark mark;
        auto setMark = [](Host& h, p2p::network::KeepMarks::Mark& m, p2p::PeerId peer) -> p2p::Task<bool> {
            m = peer.Empty() ? p2p::network::KeepMarks::Mark{} : h.KeepPeer(peer);
            co_return true;
        };
        if (k.markNewest) RunOn(*a, setMark(*a, mark, c->ID()));
        ASSERT_TRUE(connect(*c, *a));
        if (!k.closed.empty()) {
            // Two connections reach the high mark: one peer goes, down to the low mark.
            Host& gone = k.closed == "b" ? *b : *c;
            Host& kept = k.closed == "b" ? *c : *b;
            EXPECT_TRUE(WaitFor([&] { return !a->Peerstore().IsConnected(gone.ID()); }, 3s));
            EXPECT_TRUE(a->Peerstore().IsConnected(kept.ID()));
        } else {
            std::this_thread::sleep_for(500ms);
            EXPECT_TRUE(a->Peerstore().IsConnected(b->ID()));
            EXPECT_TRUE(a->Peerstore().IsConnected(c->ID()));
        }
        RunOn(*a, setMark(*a, mark, p2p::PeerId{}));
    }
}

}  // namespace
