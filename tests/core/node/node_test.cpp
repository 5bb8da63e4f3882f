// Nodes on 127.0.0.1 in one process: the DNN exchange between two nodes, a stop seen by the
// other side, a mesh grown from one connection string, and the errors Connect returns.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/node/address.hpp"
#include "core/node/connect.hpp"
#include "core/node/listen.hpp"
#include "core/node/stop.hpp"
#include "p2p/identity/keys.hpp"

namespace node {
namespace {

using namespace std::chrono_literals;

constexpr auto Deadline = 60s;
constexpr std::string_view EmptyListLine = "{\"type\":\"nodelist\",\"data\":\"{\\\"nodes\\\":[]}\"}\n";

struct Event
{
    enum Kind
    {
        Info,
        Error,
        Add,
        Remove
    } kind;
    std::string text;  // the formatted info, the error's text, or the peer ID
    std::string addr;  // Add: the stream's remote address
};

// The four callbacks of one node, recording every call; safe from any thread.
class Recorder
{
public:
    p2p::Result<Handle> Listen()
    {
        return node::Listen(
            [this](std::string_view info, p2p::FormatArgs args) {
                push({Event::Info, p2p::Format(info, args), {}});
            },
            [this](const p2p::Error& err) {
                push({Event::Error, err.Message(), {}});
            },
            [this](p2p::PeerInfo info) {
                EXPECT_EQ(info.Addrs.size(), 1u);
                push({Event::Add, info.ID.String(), info.Addrs.empty() ? "" : info.Addrs[0].String()});
            },
            [this](p2p::PeerId id) {
                push({Event::Remove, id.String(), {}});
            });
    }
    p2p::Result<void> Dial(const Handle& node, const std::string& address)
    {
        return node::Connect(
            node, address,
            [this](std::string_view info, p2p::FormatArgs args) {
                push({Event::Info, p2p::Format(info, args), {}});
            },
            [this](const p2p::Error& err) {
                push({Event::Error, err.Message(), {}});
            },
            [this](p2p::PeerInfo info) {
                push({Event::Add, info.ID.String(), info.Addrs.empty() ? "" : info.Addrs[0].String()});
            },
            [this](p2p::PeerId id) {
                push({Event::Remove, id.String(), {}});
            });
    }

    // Waits until pred holds over the events so far; false after Deadline.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Deadline, [&] { return pred(events_); });
    }
    std::vector<Event> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void push(Event e)
    {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

std::size_t count(const std::vector<Event>& events, Event::Kind kind, std::string_view prefix)
{
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const Event& e) { return e.kind == kind && e.text.rfind(prefix, 0) == 0; }));
}

std::string connectionString(const Handle& node)
{
    auto addrs = GetAddress(node);
    EXPECT_TRUE(addrs) << addrs.error().Message();
    return addrs && !addrs->empty() ? addrs->back().String() : std::string();
}

// The node's full address on 127.0.0.1. Over loopback a host keeps every address a peer
// announces, whatever ranges the machine's other interfaces are in (a test machine may sit in a
// documentation range, whose announcements are dropped), so node lists carry what peers need.
std::string loopbackAddress(const Handle& node)
{
    auto addrs = GetAddress(node);
    EXPECT_TRUE(addrs) << addrs.error().Message();
    if (addrs)
        for (const auto& addr : *addrs)
            if (addr.String().starts_with("/ip4/127.0.0.1/")) return addr.String();
    ADD_FAILURE() << "no loopback address";
    return {};
}

TEST(Node, TwoNodesExchangeListsAndSeeEachOtherStop)
{
    Recorder a, b;
    auto nodeA = a.Listen();
    ASSERT_TRUE(nodeA) << nodeA.error().Message();
    auto nodeB = b.Listen();
    ASSERT_TRUE(nodeB) << nodeB.error().Message();
    const std::string idA = (*nodeA)->ID().String(), idB = (*nodeB)->ID().String();

    auto full = GetAddress(*nodeA);
    ASSERT_TRUE(full);
    for (const auto& addr : *full) EXPECT_TRUE(addr.String().ends_with("/p2p/" + idA)) << addr.String();

    ASSERT_TRUE(b.Dial(*nodeB, connectionString(*nodeA)));

    // Each side: the other reported once, one line sent and one received, the empty list.
    auto exchanged = [](const std::vector<Event>& events) {
        return count(events, Event::Info, "Sended ") == 1 && count(events, Event::Info, "Received ") == 1;
    };
    struct Side
    {
        Recorder& recorder;
        std::string other;
    };
    for (Side side : {Side{a, idB}, Side{b, idA}}) {
        SCOPED_TRACE(side.other);
        ASSERT_TRUE(side.recorder.WaitFor(exchanged));
        const auto events = side.recorder.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, Event::Add) << "the peer is reported before anything else";
        EXPECT_EQ(events.front().text, side.other);
        EXPECT_EQ(count(events, Event::Add, ""), 1u);
        EXPECT_EQ(count(events, Event::Error, ""), 0u);
        const std::string addr = events.front().addr;
        EXPECT_EQ(count(events, Event::Info, p2p::Sprintf("Sended 44 bytes to %s: %s", addr, EmptyListLine)), 1u);
        EXPECT_EQ(count(events, Event::Info, p2p::Sprintf("Received 44 bytes from %s: %s", addr, EmptyListLine)), 1u);
    }

    // A stops: B's reader reports A gone with "stream reset"; A's own reader ends the same way,
    // before StopListen returns, and nothing is reported after.
    ASSERT_TRUE(StopListen(*nodeA));
    const auto stoppedA = a.Events();
    ASSERT_TRUE(b.WaitFor([&](const std::vector<Event>& events) { return count(events, Event::Error, "") == 1; }));
    const auto eventsB = b.Events();
    ASSERT_GE(eventsB.size(), 2u);
    EXPECT_EQ(eventsB[eventsB.size() - 2].kind, Event::Remove);
    EXPECT_EQ(eventsB[eventsB.size() - 2].text, idA);
    EXPECT_EQ(eventsB.back().text, "stream reset");
    EXPECT_EQ(count(stoppedA, Event::Remove, idB), 1u);
    EXPECT_EQ(count(stoppedA, Event::Error, "stream reset"), 1u);

    // Closing again, or an empty handle: nothing to do. A closed host's handle stays usable.
    EXPECT_TRUE(StopListen(*nodeA));
    EXPECT_TRUE(StopListen(Handle{}));
    EXPECT_FALSE(a.Dial(*nodeA, connectionString(*nodeB)));
    EXPECT_EQ(a.Events().size(), stoppedA.size());
    ASSERT_TRUE(StopListen(*nodeB));
}

TEST(Node, TenNodesGrowAFullMeshFromOneConnectionString)
{
    constexpr std::size_t N = 10;
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<Handle> nodes;
    for (std::size_t i = 0; i < N; ++i) {
        recorders.push_back(std::make_unique<Recorder>());
        auto node = recorders.back()->Listen();
        ASSERT_TRUE(node) << node.error().Message();
        nodes.push_back(*node);
    }
    const std::string first = loopbackAddress(nodes[0]);
    for (std::size_t i = 1; i < N; ++i) {
        auto connected = recorders[i]->Dial(nodes[i], first);
        EXPECT_TRUE(connected) << connected.error().Message();
    }

    for (std::size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(i);
        std::set<std::string> others;
        for (std::size_t j = 0; j < N; ++j)
            if (j != i) others.insert(nodes[j]->ID().String());
        const bool meshed = recorders[i]->WaitFor([&](const std::vector<Event>& events) {
            std::set<std::string> added;
            for (const Event& e : events)
                if (e.kind == Event::Add) added.insert(e.text);
            return added == others;
        });
        EXPECT_TRUE(meshed);
        EXPECT_EQ(count(recorders[i]->Events(), Event::Remove, ""), 0u);
    }
    for (const Handle& node : nodes) EXPECT_TRUE(StopListen(node));
}

TEST(Node, ConnectReturnsTheErrorOfEachFailure)
{
    Recorder r;
    auto node = r.Listen();
    ASSERT_TRUE(node) << node.error().Message();
    // A peer that does not serve the DNN protocol, and a peer ID nobody listens under.
    p2p::HostOptions options;
    options.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    auto plain = p2p::Host::Create(std::move(options));
    ASSERT_TRUE(plain) << plain.error().Message();
    auto plainAddrs = GetAddress(*plain);
    ASSERT_TRUE(plainAddrs);
    const std::string stranger = p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->GetPublic())->String();
    // A port that was just free: nothing listens there.
    std::string closedPort;
    {
        Recorder gone;
        auto goneNode = gone.Listen();
        ASSERT_TRUE(goneNode);
        closedPort = connectionString(*goneNode);
        closedPort = closedPort.substr(0, closedPort.find("/p2p/"));
        ASSERT_TRUE(StopListen(*goneNode));
    }

    struct Case
    {
        std::string name, address, error;
        bool prefix;  // the error text begins with `error`; its cause follows
    };
    const std::vector<Case> cases = {
        {"empty", "", "failed to parse multiaddr \"\": empty multiaddr", false},
        {"no leading slash", "ip4/127.0.0.1", "failed to parse multiaddr \"ip4/127.0.0.1\": must begin with /", false},
        {"unknown protocol", "/foo/1", "failed to parse multiaddr \"/foo/1\": unknown protocol foo", false},
        {"value missing", "/ip4", "failed to parse multiaddr \"/ip4\": unexpected end of multiaddr", false},
        {"bad value", "/ip4/300.0.0.1/tcp/1",
         "failed to parse multiaddr \"/ip4/300.0.0.1/tcp/1\": invalid value \"300.0.0.1\" for protocol ip4: ", true},
        {"no /p2p/ part", "/ip4/127.0.0.1/tcp/4001", "invalid p2p multiaddr", false},
        {"own connection string", connectionString(*node), "dial to self attempted", false},
        {"no address known", "/p2p/" + stranger, "no addresses", false},
        {"nobody listens", closedPort + "/p2p/" + stranger,
         "failed to dial " + stranger + ":\n  * [" + closedPort + "] ", true},
        {"peer without the DNN protocol", plainAddrs->back().String(), "protocols not supported: [/dnn/1.0.0]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto connected = r.Dial(*node, c.address);
        ASSERT_FALSE(connected);
        if (c.prefix)
            EXPECT_EQ(connected.error().Message().rfind(c.error, 0), 0u) << connected.error().Message();
        else
            EXPECT_EQ(connected.error().Message(), c.error);
    }
    // Connect reports through its result only; no stream was ever set up.
    EXPECT_TRUE(r.Events().empty());
    EXPECT_TRUE((*plain)->Close());
    EXPECT_TRUE(StopListen(*node));
    EXPECT_FALSE(r.Dial(*node, plainAddrs->back().String())) << "a closed host fails at once";
}

}  // namespace
}  // namespace node
