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

TEST(Trim, ClosesNewestPeersPastGraceDownToLowWater)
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
        // The newest past their grace go first: the first old peers pushed were first seen last.
        for (std::size_t i = 0; i < closed.size(); ++i) EXPECT_EQ(closed[i], peers[i].peer);
    }
}

TEST(Trim, MarksAndGraceFromTheSettings)
{
    const auto now = p2p::Clock::now();
    const p2p::network::ConnManagerConfig small{2, 4, 5s, 1s};
    std::vector<PeerConnections> peers;
    for (int i = 0; i < 4; ++i) peers.push_back({randomPeer(), now - 10s - std::chrono::seconds(i), 1});
    // Four connections reach the high mark of 4: the two newest go, down to the low mark of 2.
    EXPECT_EQ(p2p::network::PeersToTrim(peers, now, small), (std::vector<p2p::PeerId>{peers[0].peer, peers[1].peer}));
    // Three are below it.
    peers.pop_back();
    EXPECT_TRUE(p2p::network::PeersToTrim(peers, now, small).empty());
    // Within a longer grace period nobody goes.
    peers.push_back({randomPeer(), now - 1s, 1});
    EXPECT_TRUE(p2p::network::PeersToTrim(peers, now, p2p::network::ConnManagerConfig{2, 4, 1h, 1s}).empty());
}

// The order of closing: unmarked peers before marked ones (peers with an open DNN stream), and
// among equals the newest first; peers within their grace period are never closed. Each row
// lists peers as (age in seconds, marked) and the indices of those closed, in closing order.
TEST(Trim, UnmarkedAndNewestGoFirst)
{
    const auto now = p2p::Clock::now();
    const p2p::network::ConnManagerConfig small{2, 4, 60s, 1s};
    struct Peer
    {
        int ageSeconds;
        bool kept;
    };
    struct Case
    {
        std::string name;
        std::vector<Peer> peers;
        std::vector<std::size_t> closed;
    };
    const Case cases[] = {
        {"newest first", {{100, false}, {300, false}, {200, false}, {400, false}}, {0, 2}},
        {"marked last", {{100, true}, {300, false}, {200, true}, {400, false}}, {1, 3}},
        {"marked newest after every unmarked", {{100, true}, {300, true}, {200, false}, {400, true}}, {2, 0}},
        {"all marked: newest first", {{100, true}, {300, true}, {200, true}, {400, true}}, {0, 2}},
        // A burst of fresh identities: within their grace they stay, and the long-standing
        // marked peer is not the one to make room.
        {"fresh burst spares the old marked peers",
         {{1000, true}, {900, true}, {90, false}, {5, false}, {5, false}},
         {2}},
        {"fresh burst alone: nobody past grace", {{1000, true}, {5, false}, {5, false}, {5, false}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PeerConnections> peers;
        for (const Peer& p : c.peers)
            peers.push_back({randomPeer(), now - std::chrono::seconds(p.ageSeconds), 1, p.kept});
        std::vector<p2p::PeerId> want;
        for (std::size_t i : c.closed) want.push_back(peers[i].peer);
        EXPECT_EQ(p2p::network::PeersToTrim(peers, now, small), want);
    }
}

// Marks count per peer and vanish with their last holder, also when the marks outlive their set.
TEST(Trim, KeepMarksCount)
{
    const p2p::PeerId a = randomPeer(), b = randomPeer();
    p2p::network::KeepMarks::Mark outlived;
    {
        p2p::network::KeepMarks marks;
        auto first = marks.Keep(a);
        {
            auto second = marks.Keep(a);
            EXPECT_TRUE(marks.Kept(a));
        }
        EXPECT_TRUE(marks.Kept(a)) << "one mark left";
        EXPECT_FALSE(marks.Kept(b));
        auto moved = std::move(first);
        EXPECT_TRUE(marks.Kept(a));
        moved = p2p::network::KeepMarks::Mark{};
        EXPECT_FALSE(marks.Kept(a));
        outlived = marks.Keep(b);
        EXPECT_TRUE(marks.Kept(b));
    }
}

}  // namespace
