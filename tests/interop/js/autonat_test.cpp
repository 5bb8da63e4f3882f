// Our AutoNAT client against js-libp2p AutoNAT servers (@libp2p/autonat). Over loopback the
// server refuses to dial (it never dials loopback or private addresses), which must leave the
// verdict as it was. In two network namespaces joined by a veth pair on public addresses: OK
// with the address dialled back, E_DIAL_ERROR at a port that was closed, the verdict of the
// host's own service once enough servers agree (public, and private where dial-backs are
// blocked), a server that never answers logged once, and the headless node printing its verdict.
// The namespace cases are skipped where namespaces cannot be made (not root).
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/host/host.hpp"
#include "p2p/protocol/autonat/exchange.hpp"
#include "p2p/protocol/autonat/message.hpp"
#include "p2p/protocol/autonat/verdict.hpp"
#include "tests/p2p/host/hostFixture.hpp"
#include "tests/p2p/host/netns.hpp"
#include "tests/support/jsPeer.hpp"

namespace {

using namespace hosttest;
using p2p::autonat::DialResponse;
using p2p::autonat::Reachability;
using p2p::autonat::Status;
using testing_support::JsPeer;

constexpr auto lineTimeout = 20s;
// A verdict needs every server's dial-back and answer; each is quick here, but node and the
// machine may be slow.
constexpr auto verdictTimeout = 60s;

// What a host told: its warnings and its verdict changes, from the network thread.
struct Observed
{
    std::mutex mutex;
    std::vector<std::string> warnings;
    std::vector<Reachability> changes;

    std::vector<std::string> Warnings()
    {
        std::lock_guard lock(mutex);
        return warnings;
    }
    std::vector<Reachability> Changes()
    {
        std::lock_guard lock(mutex);
        return changes;
    }
};

p2p::HostOptions observedOptions(const std::shared_ptr<Observed>& seen, const std::string& listen)
{
    p2p::HostOptions options;
    options.listenAddrs.push_back(*p2p::Multiaddr::Parse(listen));
    options.warning = [seen](const std::string& text) {
        std::lock_guard lock(seen->mutex);
        seen->warnings.push_back(text);
    };
    return options;
}

void watchVerdict(p2p::Host& host, const std::shared_ptr<Observed>& seen)
{
    host.OnReachability([seen](Reachability r) {
        std::lock_guard lock(seen->mutex);
        seen->changes.push_back(r);
    });
}

// One dial-back request of our own on a new stream to `server`, for `addrs`.
p2p::Task<p2p::Result<DialResponse>> requestDialBack(p2p::Host& host, p2p::PeerInfo server,
                                                     std::vector<p2p::Multiaddr> addrs)
{
    if (auto connected = co_await host.Connect(server); !connected) co_return connected.error();
    // Named: g++ 12 mishandles initializer-list temporaries inside coroutine bodies.
    std::vector<std::string> protocols(1, std::string(p2p::autonat::ProtocolId));
    auto stream = co_await host.NewStream(server.ID, std::move(protocols));
    if (!stream) co_return stream.error();
    co_return co_await p2p::autonat::RequestDialBack(*stream, host.ID(), std::move(addrs));
}

p2p::Task<p2p::Result<void>> connect(p2p::Host& host, p2p::PeerInfo peer) { co_return co_await host.Connect(peer); }

// The servers an autonat-server.mjs process announced, one "server" line each.
std::vector<p2p::PeerInfo> readServers(JsPeer& js, int count)
{
    std::vector<p2p::PeerInfo> out;
    for (int i = 0; i < count; ++i) {
        auto line = js.WaitFor("\"server\"", lineTimeout);
        if (!line) break;
        auto info = testing_support::ReadyPeer(*line);
        if (info) out.push_back(*info);
    }
    return out;
}

std::string portOf(p2p::Host& host, const std::string& ipPrefix)
{
    for (const auto& a : host.Addrs())
        if (a.String().starts_with(ipPrefix)) return a.Components()[1].ValueString();
    return {};
}

TEST(AutonatLoopback, RefusalLeavesTheVerdict)
{
    JsPeer js(VAPLO_JS_PEER_DIR, {}, "autonat-server.mjs");
    ASSERT_TRUE(js.Started());
    auto ready = js.WaitFor("\"ready\"", lineTimeout);
    ASSERT_TRUE(ready);
    auto server = testing_support::ReadyPeer(*ready);
    ASSERT_TRUE(server);

    auto seen = std::make_shared<Observed>();
    auto host = p2p::Host::Create(observedOptions(seen, "/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(host);
    auto answer = RunOn(**host, requestDialBack(**host, *server, (*host)->Addrs()));
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, Status::DialRefused) << answer->statusText;

    // A refusal is an answer, not a fault: it counts for nothing, whatever the verdict was.
    p2p::autonat::Verdict verdict;
    EXPECT_FALSE(verdict.Record(server->ID, *answer));
    EXPECT_EQ(verdict.Current(), Reachability::Unknown);
    ASSERT_TRUE((*host)->Close());
    EXPECT_EQ((*host)->Reachability(), Reachability::Unknown);
    EXPECT_TRUE(seen->Changes().empty());
    EXPECT_TRUE(seen->Warnings().empty()) << seen->Warnings().front();
}

#define MAKE_NETNS(var, tag)                 \
    std::string why_##var;                   \
    auto var = Netns::Make(tag, &why_##var); \
    if (!var) GTEST_SKIP() << "network namespaces unavailable: " << why_##var

// Servers in one namespace at 44.0.0.1, our hosts in another at 44.0.0.2: addresses outside
// every private and reserved range, which the js server refuses, and which never leave the
// namespaces.
class AutonatNetns : public ::testing::Test
{
protected:
    static constexpr const char* ServerIp = "44.0.0.1";
    static constexpr const char* OurIp = "44.0.0.2";
    static constexpr int ServerCount = static_cast<int>(p2p::autonat::AgreeingServers);

    // Makes the namespaces and the link; false (with the reason) when they cannot be made.
    bool makeNetwork(std::string* why)
    {
        servers_ = Netns::Make("autonat-srv", why);
        if (!servers_) return false;
        us_ = Netns::Make("autonat-us", why);
        if (!us_) return false;
        const std::string failed = servers_->Ip("link add va type veth peer name vb netns " + us_->Name() +
                                                "\nlink set lo up\nlink set va up\naddr add 44.0.0.1/24 dev va\n"
                                                "route add default via 44.0.0.2 dev va");
        EXPECT_EQ(failed, "");
        const std::string failedUs = us_->Ip(
            "link set lo up\nlink set vb up\naddr add 44.0.0.2/24 dev vb\nroute add default via 44.0.0.1 dev vb");
        EXPECT_EQ(failedUs, "");
        return failed.empty() && failedUs.empty();
    }

    // Starts autonat-server.mjs inside the servers' namespace.
    std::unique_ptr<JsPeer> startServers(std::vector<std::string> args)
    {
        std::unique_ptr<JsPeer> js;
        EXPECT_TRUE(
            servers_->Within([&] { js = std::make_unique<JsPeer>(VAPLO_JS_PEER_DIR, args, "autonat-server.mjs"); }));
        return js;
    }

    // A host listening on every interface inside our namespace, as the node does.
    std::shared_ptr<p2p::Host> makeHost(const std::shared_ptr<Observed>& seen)
    {
        std::shared_ptr<p2p::Host> host;
        EXPECT_TRUE(us_->Within([&] {
            auto made = p2p::Host::Create(observedOptions(seen, "/ip4/0.0.0.0/tcp/0"));
            if (made) host = *made;
        }));
        if (host) watchVerdict(*host, seen);
        return host;
    }

    void SetUp() override
    {
        // Our dials to the servers leave from ports of their own, not the listening port: the
        // private case blocks the listening port for the servers' dial-backs alone.
        ::setenv("LIBP2P_TCP_REUSEPORT", "false", 1);
    }
    void TearDown() override { ::unsetenv("LIBP2P_TCP_REUSEPORT"); }

    std::unique_ptr<Netns> servers_, us_;
};

TEST_F(AutonatNetns, DialBacksAndVerdicts)
{
    std::string why;
    if (!makeNetwork(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
    auto js = startServers({"--fresh-dial", "--count", std::to_string(ServerCount), "--listen",
                            std::string("/ip4/") + ServerIp + "/tcp/4001"});
    ASSERT_TRUE(js && js->Started());
    const auto servers = readServers(*js, ServerCount);
    ASSERT_EQ(servers.size(), static_cast<std::size_t>(ServerCount));

    // The host's own service asks each server it connects to; all of them reach us.
    auto seen = std::make_shared<Observed>();
    auto host = makeHost(seen);
    ASSERT_TRUE(host);
    for (const auto& s : servers) ASSERT_TRUE(RunOn(*host, connect(*host, s)));
    ASSERT_TRUE(WaitFor([&] { return !seen->Changes().empty(); }, verdictTimeout));
    EXPECT_EQ(host->Reachability(), Reachability::Public);

    // Requests of our own, now that the service's are answered (a server's dial-backs to one
    // peer at the same time share one dial in js, so they would disturb each other). OK, with
    // the address the server reached us at:
    const std::string port = portOf(*host, std::string("/ip4/") + OurIp + "/");
    ASSERT_FALSE(port.empty());
    const auto ours = *p2p::Multiaddr::Parse(std::string("/ip4/") + OurIp + "/tcp/" + port);
    auto ok = RunOn(*host, requestDialBack(*host, servers[0], {ours}));
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->status, Status::Ok) << ok->statusText;
    ASSERT_TRUE(ok->addr);
    EXPECT_EQ(ok->addr->String(), ours.String());

    // and E_DIAL_ERROR at a port of ours that was closed: a host that listened there and stopped.
    std::string closedPort;
    {
        auto gone = makeHost(std::make_shared<Observed>());
        ASSERT_TRUE(gone);
        closedPort = portOf(*gone, std::string("/ip4/") + OurIp + "/");
        ASSERT_TRUE(gone->Close());
    }
    const auto closed = *p2p::Multiaddr::Parse(std::string("/ip4/") + OurIp + "/tcp/" + closedPort);
    auto refused = RunOn(*host, requestDialBack(*host, servers[1], {closed}));
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_EQ(refused->status, Status::DialError) << refused->statusText;
    ASSERT_TRUE(refused->addr);
    EXPECT_TRUE(refused->addr->String().starts_with(closed.String())) << refused->addr->String();
    ASSERT_TRUE(host->Close());
    EXPECT_EQ(seen->Changes(), std::vector<Reachability>{Reachability::Public});
    EXPECT_TRUE(seen->Warnings().empty()) << seen->Warnings().front();

    // A host whose listening port the servers' namespace refuses to dial: every server answers
    // E_DIAL_ERROR and the verdict turns private. Its own dials leave from other ports.
    auto blockedSeen = std::make_shared<Observed>();
    auto blocked = makeHost(blockedSeen);
    ASSERT_TRUE(blocked);
    const std::string blockedPort = portOf(*blocked, std::string("/ip4/") + OurIp + "/");
    ASSERT_EQ(servers_->Ip("rule add ipproto tcp dport " + blockedPort + " prohibit"), "");
    for (const auto& s : servers) ASSERT_TRUE(RunOn(*blocked, connect(*blocked, s)));
    ASSERT_TRUE(WaitFor([&] { return !blockedSeen->Changes().empty(); }, verdictTimeout));
    EXPECT_EQ(blocked->Reachability(), Reachability::Private);
    ASSERT_TRUE(blocked->Close());
    EXPECT_EQ(blockedSeen->Changes(), std::vector<Reachability>{Reachability::Private});
    EXPECT_TRUE(blockedSeen->Warnings().empty()) << blockedSeen->Warnings().front();
}

TEST_F(AutonatNetns, ServerThatNeverAnswersIsLoggedOnce)
{
    std::string why;
    if (!makeNetwork(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
    // Without --fresh-dial the js server checks the connection our request came over instead of
    // dialling, closes it and never answers.
    auto js = startServers({"--listen", std::string("/ip4/") + ServerIp + "/tcp/4001"});
    ASSERT_TRUE(js && js->Started());
    const auto servers = readServers(*js, 1);
    ASSERT_EQ(servers.size(), 1u);

    auto seen = std::make_shared<Observed>();
    auto host = makeHost(seen);
    ASSERT_TRUE(host);
    ASSERT_TRUE(RunOn(*host, connect(*host, servers[0])));
    ASSERT_TRUE(WaitFor([&] { return !seen->Warnings().empty(); }, verdictTimeout));
    ASSERT_TRUE(host->Close());
    const auto warnings = seen->Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(servers[0].ID.String()), std::string::npos) << warnings[0];
    EXPECT_EQ(host->Reachability(), Reachability::Unknown);
    EXPECT_TRUE(seen->Changes().empty());
}

TEST_F(AutonatNetns, HeadlessNodePrintsItsVerdict)
{
    std::string why;
    if (!makeNetwork(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
    auto js = startServers({"--fresh-dial", "--count", std::to_string(ServerCount), "--listen",
                            std::string("/ip4/") + ServerIp + "/tcp/4001"});
    ASSERT_TRUE(js && js->Started());
    const auto servers = readServers(*js, ServerCount);
    ASSERT_EQ(servers.size(), static_cast<std::size_t>(ServerCount));

    // The servers' connection strings on the command line: the node connects to each (its DNN
    // request fails, as they do not speak it, and the connection stays).
    std::vector<std::string> argv{VAPLO_NODE_BINARY};
    for (const auto& s : servers) argv.push_back(s.Addrs.front().String() + "/p2p/" + s.ID.String());
    std::unique_ptr<JsPeer> node;
    ASSERT_TRUE(us_->Within([&] { node.reset(new JsPeer(JsPeer::Exec(argv))); }));
    ASSERT_TRUE(node->Started());
    auto line = node->WaitFor("Reachability:", verdictTimeout);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Reachability: public");
    EXPECT_EQ(node->Stop(), 0);
}

}  // namespace
