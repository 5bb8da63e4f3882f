// Memory charges of stream users against the connection, peer and node scopes.
#include "p2p/network/memory.hpp"

#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/network/error.hpp"

namespace {

p2p::PeerId randomPeer()
{
    auto key = p2p::PrivateKey::Generate();
    return *p2p::PeerId::FromPublicKey(key->GetPublic());
}

// Each row grows reservations one after another (peer index, connection, bytes) and says which
// grow is refused; a refused grow keeps what the reservation held.
TEST(Memory, ScopesRefuseWhatWouldPassTheirLimit)
{
    struct Grow
    {
        int peer;
        std::uint64_t connection;
        std::size_t bytes;
        bool ok;
    };
    struct Case
    {
        std::string name;
        std::vector<Grow> grows;
    };
    p2p::network::Limits limits;
    limits.bufferMemoryPerPeer = 100;
    limits.bufferMemory = 250;
    const Case cases[] = {
        {"within the peer's share", {{0, 1, 60, true}, {0, 1, 40, true}}},
        {"one peer's streams together", {{0, 1, 60, true}, {0, 1, 41, false}, {0, 1, 40, true}}},
        {"one peer's connections together", {{0, 1, 60, true}, {0, 2, 41, false}}},
        {"peers apart", {{0, 1, 100, true}, {1, 2, 100, true}}},
        {"the node's share", {{0, 1, 100, true}, {1, 2, 100, true}, {2, 3, 51, false}, {2, 3, 50, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ledger = std::make_shared<p2p::network::MemoryLedger>(limits);
        const p2p::PeerId peers[] = {randomPeer(), randomPeer(), randomPeer()};
        std::vector<p2p::network::Reservation> held;
        std::uint64_t total = 0;
        for (const Grow& g : c.grows) {
            held.push_back(ledger->Open(peers[g.peer], g.connection));
            auto grown = held.back().Resize(g.bytes);
            EXPECT_EQ(grown.has_value(), g.ok) << g.bytes;
            if (!grown) {
                EXPECT_TRUE(grown.error() == make_error_code(p2p::network::NetErrc::ResourceLimit));
                EXPECT_NE(grown.error().Message().find("resource limit exceeded"), std::string::npos);
                EXPECT_EQ(held.back().Held(), 0u);
            } else {
                total += g.bytes;
            }
        }
        EXPECT_EQ(ledger->Held(), total);
        held.clear();
        EXPECT_EQ(ledger->Held(), 0u) << "dropped reservations free their charge";
    }
}

TEST(Memory, ShrinkMoveAndOutlive)
{
    p2p::network::Limits limits;
    limits.bufferMemoryPerPeer = 100;
    auto ledger = std::make_shared<p2p::network::MemoryLedger>(limits);
    const p2p::PeerId peer = randomPeer();
    auto a = ledger->Open(peer, 7);
    ASSERT_TRUE(a.Resize(80));
    EXPECT_EQ(ledger->Held(peer), 80u);
    EXPECT_EQ(ledger->HeldOnConnection(7), 80u);
    ASSERT_TRUE(a.Resize(30));
    EXPECT_EQ(ledger->Held(peer), 30u);
    auto b = std::move(a);
    EXPECT_EQ(ledger->Held(peer), 30u) << "a move carries the charge";
    b = ledger->Open(peer, 8);
    EXPECT_EQ(ledger->Held(peer), 0u) << "assigning over a reservation frees its charge";
    ASSERT_TRUE(b.Resize(100));
    ledger.reset();
    EXPECT_TRUE(b.Resize(1000)) << "without its ledger a reservation limits nothing";
    p2p::network::Reservation unattached;
    EXPECT_TRUE(unattached.Resize(std::size_t{1} << 30));
}

}  // namespace
