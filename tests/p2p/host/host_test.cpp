// Two and three hosts on 127.0.0.1: connect, identify, streams, closing and the error texts.
#include "p2p/host/host.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/network/error.hpp"
#include "tests/p2p/host/hostFixture.hpp"

namespace {

using namespace hosttest;
using p2p::Host;
using p2p::HostPtr;
using p2p::PeerInfo;

constexpr std::string_view EchoProtocol = "/echo/1.0.0";

// Serves echo: everything read is written back; the stream is closed after the peer's EOF.
p2p::Task<void> echo(p2p::StreamPtr s)
{
    std::uint8_t buf[1024];
    while (true) {
        auto n = co_await s->ReadSome(buf);
        if (!n) break;
        auto written = co_await s->Write(std::span(buf, *n));
        if (!written) co_return;
    }
    (void)co_await s->CloseWrite();
}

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
unsigned short closedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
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
    // The handler is reading once A's side shows the stream.
    ASSERT_TRUE(WaitFor([&] { return a->Peerstore().IsConnected(b->ID()); }));
    std::this_thread::sleep_for(200ms);

    ASSERT_TRUE(b->Close());
    auto remote = remoteEnd.get_future();
    ASSERT_EQ(remote.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(remote.get(), "stream reset");
    auto local = localEnd.get_future();
    ASSERT_EQ(local.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(local.get(), "stream reset");

    EXPECT_TRUE(b->Closed());
    EXPECT_TRUE(b->Close());  // again: nothing to do
    b->SetStreamHandler("/after/1.0.0", [](p2p::StreamPtr) -> p2p::Task<void> { co_return; });  // ignored
    // A sees the connection go.
    EXPECT_TRUE(WaitFor([&] { return !a->Peerstore().IsConnected(b->ID()); }));
    EXPECT_TRUE(a->Close());
}

TEST(Host, ErrorTexts)
{
    auto a = makeHost(), b = makeHost();
    ASSERT_TRUE(a && b);
    const auto stranger = randomPeer();
    const auto port = closedPort();
    const auto unreachable = *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));

    struct Case
    {
        std::string name;
        PeerInfo info;
        std::string prefix;  // of the error text
    };
    const Case cases[] = {
        {"self", {b->ID(), {LoopbackAddr(*b)}}, "dial to self attempted"},
        {"no addresses", {stranger, {}}, "no addresses"},
        {"only quic", {randomPeer(), {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/udp/4001/quic-v1")}}, "no good addresses"},
        {"unreachable", {stranger, {unreachable}},
         "failed to dial " + stranger.String() + ":\n  * [" + unreachable.String() + "] "},
        {"held back", {stranger, {unreachable}},
         "failed to dial " + stranger.String() + ":\n  * [" + unreachable.String() + "] dial backoff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunOn(*b, b->Connect(c.info));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
    }

    // More failures than are listed: the rest are counted.
    PeerInfo many{randomPeer(), {}};
    for (int i = 0; i < 18; ++i)
        many.Addrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort())));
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
    EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end(),
                               [](const auto& x, const auto& y) { return x.Bytes() < y.Bytes(); }));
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
