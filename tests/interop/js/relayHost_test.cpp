// The host through a js-libp2p relay: we reach a js target holding a reservation by its relayed
// address, a js peer reaches us over our stop service, a relay's data limit cuts a circuit while
// the host carries on, and relayed addresses or stop streams we must refuse are refused.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "p2p/host/host.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/protocol/relay/frame.hpp"
#include "p2p/protocol/relay/message.hpp"
#include "p2p/protocol/relay/service.hpp"
#include "tests/p2p/host/hostFixture.hpp"
#include "tests/support/jsPeer.hpp"

namespace {

using namespace hosttest;
using testing_support::JsonField;
using testing_support::JsPeer;

constexpr auto lineTimeout = 20s;

std::vector<std::string> one(std::string_view p) { return std::vector<std::string>(1, std::string(p)); }

p2p::Multiaddr addr(const std::string& text)
{
    auto m = p2p::Multiaddr::Parse(text);
    EXPECT_TRUE(m) << text;
    return m ? *m : p2p::Multiaddr{};
}

p2p::PeerId randomPeer()
{
    auto key = p2p::PrivateKey::Generate();
    return *p2p::PeerId::FromPublicKey(key->GetPublic());
}

// A framed CONNECT on a stop stream, as a relay sends it. Built outside coroutines: g++ 12
// mishandles aggregate temporaries inside coroutine bodies.
std::vector<std::uint8_t> stopConnect(const p2p::PeerId& initiator)
{
    p2p::relay::StopMessage connect{p2p::relay::StopType::Connect, p2p::relay::RelayPeer{initiator}};
    return p2p::relay::Frame(p2p::relay::EncodeStopMessage(connect));
}

bool listsCircuit(const std::vector<p2p::Multiaddr>& addrs)
{
    return std::ranges::any_of(addrs,
                               [](const auto& a) { return a.String().find("/p2p-circuit") != std::string::npos; });
}

// An echo round trip on a new stream; the stream's remote address goes to `remote`.
p2p::Task<std::string> echoOver(p2p::Host& host, p2p::PeerId peer, std::string text, std::string* remote = nullptr)
{
    auto s = co_await host.NewStream(peer, one(EchoProtocol));
    if (!s) co_return "error: " + s.error().Message();
    if (remote) *remote = (*s)->RemoteAddr().String();
    auto written = co_await WriteText(*s, text);
    if (!written) co_return "write failed: " + written.error().Message();
    (void)co_await (*s)->CloseWrite();
    co_return co_await ReadAll(*s);
}

p2p::Task<std::string> connect(p2p::Host& host, p2p::PeerInfo info)
{
    auto r = co_await host.Connect(std::move(info));
    co_return r ? "ok" : r.error().Message();
}

class RelayHost : public ::testing::Test
{
protected:
    void TearDown() override { stopAll(); }

    // Closes our hosts and stops the js peers.
    void stopAll()
    {
        for (auto* h : {&host_, &other_})
            if (*h) {
                EXPECT_TRUE((*h)->Close());
                h->reset();
            }
        if (target_) EXPECT_EQ(target_->Stop(), 0);
        if (relay_) EXPECT_EQ(relay_->Stop(), 0);
        target_.reset();
        relay_.reset();
    }

    p2p::HostPtr newHost()
    {
        auto h = p2p::Host::Create(LoopbackOptions());
        EXPECT_TRUE(h) << h.error().Message();
        if (!h) return nullptr;
        (*h)->SetStreamHandler(std::string(EchoProtocol), [](p2p::StreamPtr s) { return echo(std::move(s)); });
        return *h;
    }

    // The js relay with `args`, a js target holding a reservation on it, and our host.
    void start(const std::vector<std::string>& relayArgs)
    {
        relay_.emplace(VAPLO_JS_PEER_DIR, relayArgs, "relay.mjs");
        ASSERT_TRUE(relay_->Started());
        auto ready = relay_->WaitFor("\"ready\"", lineTimeout);
        ASSERT_TRUE(ready);
        auto info = testing_support::ReadyPeer(*ready);
        ASSERT_TRUE(info) << *ready;
        relayInfo_ = *info;
        relayFull_ = JsonField(*ready, "addrs");
        target_.emplace(VAPLO_JS_PEER_DIR, std::vector<std::string>{"--relay", relayFull_}, "relay-target.mjs");
        ASSERT_TRUE(target_->Started());
        auto targetReady = target_->WaitFor("\"ready\"", lineTimeout);
        ASSERT_TRUE(targetReady);
        auto target = p2p::PeerId::Parse(JsonField(*targetReady, "peerId"));
        ASSERT_TRUE(target);
        targetId_ = *target;
        host_ = newHost();
        ASSERT_TRUE(host_);
    }

    // The relayed address of `peer` through the js relay.
    std::string through(const p2p::PeerId& peer) const { return relayFull_ + "/p2p-circuit/p2p/" + peer.String(); }

    // Connects `host` to the relay directly and has the relay hold a slot for it.
    void reserveFor(p2p::Host& host)
    {
        ASSERT_EQ(RunOn(host, connect(host, relayInfo_)), "ok");
        relay_->Send("reserve " + host.ID().String());
        auto reserved = relay_->WaitFor("\"reserved\"", lineTimeout);
        ASSERT_TRUE(reserved);
        ASSERT_EQ(JsonField(*reserved, "peer"), host.ID().String());
    }

    std::optional<JsPeer> relay_, target_;
    p2p::PeerInfo relayInfo_;
    std::string relayFull_;
    p2p::PeerId targetId_;
    p2p::HostPtr host_, other_;
};

TEST_F(RelayHost, WeReachAJsTargetThroughTheRelay)
{
    start({"--unlimited"});
    if (HasFatalFailure()) return;
    // The connection string's form: the address up to /p2p-circuit, the target's ID beside it.
    p2p::PeerInfo info{targetId_, {addr(relayFull_ + "/p2p-circuit")}};
    ASSERT_EQ(RunOn(*host_, connect(*host_, info)), "ok");
    std::string remote;
    EXPECT_EQ(RunOn(*host_, echoOver(*host_, targetId_, "hello through the relay", &remote)),
              "hello through the relay");
    EXPECT_EQ(remote, through(targetId_));
    // Identify ran on the circuit.
    ASSERT_TRUE(WaitFor([&] { return host_->AgentVersion(targetId_).has_value(); }));
    EXPECT_NE(host_->AgentVersion(targetId_)->find("js-libp2p"), std::string::npos);
    EXPECT_FALSE(listsCircuit(host_->Addrs()));

    target_->Send("conns " + host_->ID().String());
    auto conns = target_->WaitFor("\"conns\"", lineTimeout);
    ASSERT_TRUE(conns);
    EXPECT_NE(conns->find("/p2p-circuit"), std::string::npos) << *conns;
}

TEST_F(RelayHost, AJsPeerReachesUsThroughTheRelay)
{
    start({"--unlimited"});
    if (HasFatalFailure()) return;
    reserveFor(*host_);
    if (HasFatalFailure()) return;

    target_->Send("ping " + through(host_->ID()));
    auto ping = target_->WaitFor("\"ping\"", lineTimeout);
    ASSERT_TRUE(ping) << "the js target pinged us through the relay";
    // Its identify of us over the circuit lists the stop protocol we serve.
    std::optional<std::string> peer;
    ASSERT_TRUE(WaitFor(
        [&] {
            target_->Send("peer " + host_->ID().String());
            peer = target_->WaitFor("\"peer\"", lineTimeout);
            return peer && JsonField(*peer, "agent").starts_with("vaplo@");
        },
        lineTimeout));
    EXPECT_NE(peer->find("\"/libp2p/circuit/relay/0.2.0/stop\""), std::string::npos) << *peer;

    // The circuit joined our host like any inbound connection: identified, and it carries our
    // streams, with the relayed address as its remote address.
    ASSERT_TRUE(WaitFor([&] { return host_->AgentVersion(targetId_).has_value(); }));
    std::string remote;
    EXPECT_EQ(RunOn(*host_, echoOver(*host_, targetId_, "back over the circuit", &remote)), "back over the circuit");
    EXPECT_EQ(remote, relayInfo_.Addrs.at(0).String() + "/p2p/" + relayInfo_.ID.String() + "/p2p-circuit/p2p/" +
                          targetId_.String());
    EXPECT_FALSE(listsCircuit(host_->Addrs()));
}

// A relay's limits end a circuit: both ends see "stream reset", and the host carries on.
TEST_F(RelayHost, LimitsEndTheCircuitAndTheHostCarriesOn)
{
    constexpr std::size_t dataLimit = 64 * 1024;
    struct Case
    {
        std::string name;
        std::vector<std::string> relayArgs;
        std::size_t flood;  // bytes sent through the echo after its first round trip
    };
    const std::vector<Case> cases = {
        // More than the limit through the echo: the relay cuts the circuit midway.
        {"data", {"--data-limit", std::to_string(dataLimit)}, 4 * dataLimit},
        // An idle stream: the relay cuts the circuit when its time is up.
        {"duration", {"--duration-limit", "3000"}, 0},
    };
    auto cut = [](p2p::Host& host, p2p::PeerId peer, std::size_t bytes) -> p2p::Task<std::string> {
        auto s = co_await host.NewStream(peer, one(EchoProtocol));
        if (!s) co_return "open: " + s.error().Message();
        // One byte there and back first: js's echo runs before the circuit is cut.
        std::uint8_t first[1] = {0x5a};
        if (auto w = co_await (*s)->Write(first); !w) co_return "write: " + w.error().Message();
        if (auto r = co_await p2p::ReadFull(**s, first); !r) co_return "read: " + r.error().Message();
        const std::vector<std::uint8_t> data(bytes, 0x5a);
        std::string end;
        using namespace boost::asio::experimental::awaitable_operators;
        (void)co_await ((*s)->Write(data) && ReadAll(*s, &end));
        co_return end;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.relayArgs);
        if (HasFatalFailure()) return;
        ASSERT_EQ(RunOn(*host_, connect(*host_, {targetId_, {addr(through(targetId_))}})), "ok");
        EXPECT_EQ(RunOn(*host_, cut(*host_, targetId_, c.flood)), "stream reset");
        EXPECT_TRUE(target_->Take("\"echo-end\"", lineTimeout));
        EXPECT_TRUE(target_->Take("\"peer:disconnect\",\"peer\":\"" + host_->ID().String() + "\"", lineTimeout));
        // The host carries on: a new circuit to the same target works.
        EXPECT_EQ(RunOn(*host_, echoOver(*host_, targetId_, "again")), "again");
        stopAll();
    }
}

// Relayed addresses and stop streams we refuse, between two of our hosts through the js relay:
// the first holds a reservation, the second dials.
TEST_F(RelayHost, HostileRelayedAddressesAndStopStreams)
{
    start({"--unlimited"});
    if (HasFatalFailure()) return;
    reserveFor(*host_);
    if (HasFatalFailure()) return;
    other_ = newHost();
    ASSERT_TRUE(other_);
    // A relayed connection from the second host to the first.
    ASSERT_EQ(RunOn(*other_, connect(*other_, {host_->ID(), {addr(through(host_->ID()))}})), "ok");

    struct Case
    {
        std::string name;
        std::string address;  // dialled for a peer nobody knows
        std::vector<std::string> wanted;
    };
    const std::vector<Case> cases = {
        {"a relay that holds no reservation for the target",
         relayFull_ + "/p2p-circuit",
         {"failed to dial", "NO_RESERVATION"}},
        {"through two relays", through(host_->ID()) + "/p2p-circuit", {"no good addresses"}},
        // The first host is reachable only through the relay, so it cannot be a relay itself.
        {"a relay reached over a relayed connection",
         "/p2p/" + host_->ID().String() + "/p2p-circuit",
         {"failed to dial", "only through another relay"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = RunOn(*other_, connect(*other_, {randomPeer(), {addr(c.address)}}));
        for (const std::string& w : c.wanted) EXPECT_NE(got.find(w), std::string::npos) << got;
    }

    // A stop stream over the relayed connection: reset before any answer, as if a peer tried to
    // relay through us.
    auto stopOverCircuit = [](p2p::Host& from, p2p::PeerId to) -> p2p::Task<std::string> {
        auto s = co_await from.NewStream(to, one(p2p::relay::StopProtocolId));
        if (!s) co_return "open: " + s.error().Message();
        const std::vector<std::uint8_t> frame = stopConnect(from.ID());
        auto w = co_await (*s)->Write(frame);
        if (!w) co_return "write: " + w.error().Message();
        auto answer = co_await p2p::relay::ReadFrame(**s);
        co_return answer ? "answered" : "refused";
    };
    EXPECT_EQ(RunOn(*other_, stopOverCircuit(*other_, host_->ID())), "refused");
    // Both hosts carry on over the same circuit.
    EXPECT_EQ(RunOn(*other_, echoOver(*other_, host_->ID(), "still here")), "still here");
    EXPECT_FALSE(listsCircuit(host_->Addrs()));
    EXPECT_FALSE(listsCircuit(other_->Addrs()));
}

// One relay holds at most MaxCircuitsPerRelay circuits to us; the next is refused, and a place
// comes back when a circuit closes (nothing is left counted).
TEST_F(RelayHost, CircuitsPerRelayAreBounded)
{
    start({"--unlimited"});
    if (HasFatalFailure()) return;
    reserveFor(*host_);
    if (HasFatalFailure()) return;
    const p2p::PeerInfo viaRelay{host_->ID(), {addr(relayFull_ + "/p2p-circuit")}};
    std::vector<p2p::HostPtr> clients;
    auto client = [&] {
        clients.push_back(newHost());
        return clients.back();
    };
    for (std::size_t i = 0; i < p2p::relay::MaxCircuitsPerRelay; ++i) {
        auto c = client();
        ASSERT_EQ(RunOn(*c, connect(*c, viaRelay)), "ok") << i;
    }
    auto refused = client();
    const std::string got = RunOn(*refused, connect(*refused, viaRelay));
    EXPECT_NE(got.find("failed to dial"), std::string::npos) << got;
    EXPECT_NE(got.find("relay refused the circuit"), std::string::npos) << got;

    // The first client leaves; once our host forgot it (its identify entry goes on the same
    // disconnect event that gives the circuit's place back), a new client gets in.
    const p2p::PeerId first = clients.front()->ID();
    ASSERT_TRUE(WaitFor([&] { return host_->AgentVersion(first).has_value(); }));
    EXPECT_TRUE(clients.front()->Close());
    ASSERT_TRUE(WaitFor([&] { return !host_->AgentVersion(first).has_value(); }));
    auto again = client();
    EXPECT_EQ(RunOn(*again, connect(*again, viaRelay)), "ok");
    EXPECT_EQ(RunOn(*again, echoOver(*again, host_->ID(), "in")), "in");
    for (auto& c : clients) EXPECT_TRUE(c->Close());
}

}  // namespace
