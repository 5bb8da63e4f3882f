// The connection manager's choice of peers to close.
#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/network/network.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::network::PeerConnections;

p2p::PeerId randomPeer()
{
    auto key = p2p::PrivateKey::Generate();
    return *p2p::PeerId::FromPublicKey(key->GetPublic());
}

TEST(Trim, ClosesOldestPeersPastGraceDownToLowWater)
{
    const auto now = p2p::Clock::now();
    struct Case
    {
        std::string name;
        std::size_t oldPeers, youngPeers, connsEach;
        std::size_t wantClosed;
    };
    const Case cases[] = {
        // 191 connections: below the high mark, nothing happens.
        {"below high water", 191, 0, 1, 0},
        // 200 old single-connection peers: 40 go, 160 stay.
        {"old peers only", 200, 0, 1, 40},
        // Young peers are never closed and do not count against the low mark.
        {"young peers spared", 150, 100, 1, 0},
        {"young peers spared, old over low mark", 170, 30, 1, 10},
        // Whole peers at a time: 2 connections each, 100 peers; closing stops once at most 160 remain.
        {"two connections per peer", 100, 0, 2, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PeerConnections> peers;
        for (std::size_t i = 0; i < c.oldPeers; ++i)
            peers.push_back({randomPeer(), now - p2p::network::GracePeriod - std::chrono::seconds(i), c.connsEach});
        for (std::size_t i = 0; i < c.youngPeers; ++i) peers.push_back({randomPeer(), now - 10s, c.connsEach});
        auto closed = p2p::network::PeersToTrim(peers, now);
        ASSERT_EQ(closed.size(), c.wantClosed);
        // The oldest go first: the last old peers pushed were first seen earliest.
        for (std::size_t i = 0; i < closed.size(); ++i) EXPECT_EQ(closed[i], peers[c.oldPeers - 1 - i].peer);
    }
}

TEST(Trim, MarksAndGraceFromTheSettings)
{
    const auto now = p2p::Clock::now();
    const p2p::network::ConnManagerConfig small{2, 4, 5s, 1s};
    std::vector<PeerConnections> peers;
    for (int i = 0; i < 4; ++i) peers.push_back({randomPeer(), now - 10s - std::chrono::seconds(i), 1});
    // Four connections reach the high mark of 4: the two oldest go, down to the low mark of 2.
    EXPECT_EQ(p2p::network::PeersToTrim(peers, now, small), (std::vector<p2p::PeerId>{peers[3].peer, peers[2].peer}));
    // Three are below it.
    peers.pop_back();
    EXPECT_TRUE(p2p::network::PeersToTrim(peers, now, small).empty());
    // Within a longer grace period nobody goes.
    peers.push_back({randomPeer(), now - 1s, 1});
    EXPECT_TRUE(p2p::network::PeersToTrim(peers, now, p2p::network::ConnManagerConfig{2, 4, 1h, 1s}).empty());
}

}  // namespace
