// Observed addresses: which reports activate an address, for how long, and how many per IP.
#include "p2p/protocol/identify/observed.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using p2p::Multiaddr;

Multiaddr ma(const std::string& text) { return *Multiaddr::Parse(text); }

std::vector<std::string> texts(const std::vector<Multiaddr>& addrs)
{
    std::vector<std::string> out;
    for (const auto& a : addrs) out.push_back(a.String());
    return out;
}

TEST(ObservedAddrs, ActivationNeedsDistinctObserversAndExpires)
{
    p2p::identify::ObservedAddrs o;
    const auto t0 = p2p::Clock::now();
    const auto seen = ma("/ip4/203.0.113.7/tcp/4001");
    // One observer reporting many times, from several ports, counts once.
    for (int i = 0; i < 10; ++i) o.Record(seen, ma("/ip4/198.51.100.1/tcp/" + std::to_string(1000 + i)), t0);
    for (int i = 2; i <= 3; ++i) o.Record(seen, ma("/ip4/198.51.100." + std::to_string(i) + "/tcp/1"), t0);
    EXPECT_TRUE(o.Activated(t0).empty());
    o.Record(seen, ma("/ip4/198.51.100.4/tcp/1"), t0);
    EXPECT_EQ(texts(o.Activated(t0)), std::vector<std::string>{seen.String()});
    // Reports age out unless renewed.
    EXPECT_TRUE(o.Activated(t0 + p2p::identify::ObservationTTL).empty());
}

TEST(ObservedAddrs, AtMostTwoPerIpAndTransport)
{
    p2p::identify::ObservedAddrs o;
    const auto t0 = p2p::Clock::now();
    for (int port = 1; port <= 3; ++port)
        for (int who = 1; who <= 4 + port; ++who)
            o.Record(ma("/ip4/203.0.113.7/tcp/" + std::to_string(port)),
                     ma("/ip4/198.51.100." + std::to_string(who) + "/tcp/1"), t0);
    // The two best-supported ports win.
    EXPECT_EQ(texts(o.Activated(t0)), (std::vector<std::string>{"/ip4/203.0.113.7/tcp/2", "/ip4/203.0.113.7/tcp/3"}));
}

// Which reports count: only where the connection runs from a listening port and the observed
// address uses a listener's transports. We listen on TCP alone, so WebSocket never counts: not a
// connection we dialled over /ws, nor a /ws address seen over a TCP connection.
TEST(ObservedAddrs, WhichReportsCount)
{
    const std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/tcp/4001")};
    struct Case
    {
        std::string_view name, seen, local;
        bool counts;
    };
    const Case cases[] = {
        {"tcp via the listening port", "/ip4/93.184.216.34/tcp/4001", "/ip4/192.168.1.5/tcp/4001", true},
        {"ephemeral local port", "/ip4/93.184.216.34/tcp/51000", "/ip4/192.168.1.5/tcp/51000", false},
        {"loopback seen", "/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001", false},
        {"ws connection we dialled", "/ip4/93.184.216.34/tcp/51000/ws", "/ip4/192.168.1.5/tcp/51000/ws", false},
        {"ws connection from the listening port", "/ip4/93.184.216.34/tcp/4001/ws", "/ip4/192.168.1.5/tcp/4001/ws",
         false},
        {"wss seen over tcp", "/ip4/93.184.216.34/tcp/4001/tls/ws", "/ip4/192.168.1.5/tcp/4001", false},
        {"ws seen over tcp", "/ip4/93.184.216.34/tcp/4001/ws", "/ip4/192.168.1.5/tcp/4001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p2p::identify::CountsObservation(ma(std::string(c.seen)), ma(std::string(c.local)), listen),
                  c.counts);
    }
}

}  // namespace
