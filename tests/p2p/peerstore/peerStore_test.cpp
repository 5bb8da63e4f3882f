// The address book: lifetimes on a fake clock, listing, keys, protocols, bounds and concurrent use.
#include "p2p/peerstore/peerStore.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace p2p::peerstore {
namespace {

using namespace std::chrono_literals;

PublicKey keyOf(std::uint8_t n)
{
    auto seed = std::vector<std::uint8_t>(32, n);
    return PrivateKey::FromEd25519(*crypto::Ed25519PrivateKey::FromSeed(seed)).GetPublic();
}

PeerId idOf(const PublicKey& key) { return *PeerId::FromPublicKey(key); }

// Cheap distinct peers: sha2-256 peer IDs.
PeerId hashedId(std::uint32_t n)
{
    std::vector<std::uint8_t> mh = {0x12, 0x20};
    mh.resize(34);
    for (int i = 0; i < 4; ++i) mh[2 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return *PeerId::FromBytes(mh);
}

Multiaddr addr(std::string_view text) { return *Multiaddr::Parse(text); }

Multiaddr numberedAddr(std::uint32_t n)
{
    return addr("/ip4/10.0." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + "/tcp/4001");
}

std::vector<std::string> sortedText(std::vector<Multiaddr> addrs)
{
    std::vector<std::string> out;
    for (const auto& a : addrs) out.push_back(a.String());
    std::ranges::sort(out);
    return out;
}

struct FakeClock
{
    Clock::time_point t = Clock::time_point{} + 1000h;
    NowFunc Func()
    {
        return [this] { return t; };
    }
};

TEST(PeerStore, AddressLifetimes)
{
    enum class Op
    {
        Temp,
        Announce,
        Connect,
        Disconnect,
        Wait
    };
    struct Step
    {
        Op op;
        std::vector<std::string_view> addrs = {};
        Clock::duration wait = {};
    };
    struct Case
    {
        std::string_view name;
        std::vector<Step> steps;
        std::vector<std::string_view> want;  // addresses held after the steps
    };
    constexpr std::string_view a = "/ip4/10.0.0.1/tcp/1", b = "/ip4/10.0.0.2/tcp/2", c = "/ip4/10.0.0.3/tcp/3";
    const Case cases[] = {
        {"connect-given lives two minutes", {{Op::Temp, {a}}, {Op::Wait, {}, 2min - 1s}}, {a}},
        {"connect-given expires", {{Op::Temp, {a}}, {Op::Wait, {}, 2min}}, {}},
        {"connect-given expires even while connected", {{Op::Connect}, {Op::Temp, {a}}, {Op::Wait, {}, 2min}}, {}},
        {"identify drops connect-given not announced",
         {{Op::Temp, {a, b}}, {Op::Connect}, {Op::Announce, {b, c}}},
         {b, c}},
        {"announced while connected outlive every TTL",
         {{Op::Temp, {a}}, {Op::Connect}, {Op::Announce, {a}}, {Op::Wait, {}, 100h}},
         {a}},
        {"thirty minutes after the last connection closed",
         {{Op::Connect},
          {Op::Connect},
          {Op::Announce, {c}},
          {Op::Disconnect},
          {Op::Wait, {}, 100h},
          {Op::Disconnect},
          {Op::Wait, {}, 30min - 1s}},
         {c}},
        {"gone thirty minutes after the last connection closed",
         {{Op::Connect}, {Op::Announce, {c}}, {Op::Disconnect}, {Op::Wait, {}, 30min}},
         {}},
        {"announced while not connected lives thirty minutes", {{Op::Announce, {c}}, {Op::Wait, {}, 30min - 1s}}, {c}},
        {"announced while not connected expires", {{Op::Announce, {c}}, {Op::Wait, {}, 30min}}, {}},
        {"connect-given does not shorten a longer lifetime",
         {{Op::Announce, {c}}, {Op::Temp, {c}}, {Op::Wait, {}, 29min}},
         {c}},
        {"connect-given renews a shorter lifetime",
         {{Op::Temp, {a}}, {Op::Wait, {}, 1min}, {Op::Temp, {a}}, {Op::Wait, {}, 90s}},
         {a}},
        {"a push replaces earlier announcements", {{Op::Connect}, {Op::Announce, {b, c}}, {Op::Announce, {c}}}, {c}},
        {"duplicates collapse", {{Op::Temp, {a, a}}, {Op::Announce, {b, b}}}, {b}},
        {"a stray disconnect changes nothing",
         {{Op::Disconnect}, {Op::Connect}, {Op::Announce, {c}}, {Op::Wait, {}, 1h}},
         {c}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeClock clock;
        Store store(keyOf(1), clock.Func());
        const PeerId peer = idOf(keyOf(2));
        for (const Step& s : tc.steps) {
            std::vector<Multiaddr> addrs;
            for (auto text : s.addrs) addrs.push_back(addr(text));
            switch (s.op) {
            case Op::Temp: ASSERT_TRUE(store.AddTempAddrs(peer, addrs)); break;
            case Op::Announce: ASSERT_TRUE(store.SetAnnouncedAddrs(peer, addrs)); break;
            case Op::Connect: store.Connected(peer); break;
            case Op::Disconnect: store.Disconnected(peer); break;
            case Op::Wait: clock.t += s.wait; break;
            }
        }
        std::vector<std::string> want(tc.want.begin(), tc.want.end());
        std::ranges::sort(want);
        EXPECT_EQ(sortedText(store.Addrs(peer)), want);
    }
}

TEST(PeerStore, PeersListing)
{
    FakeClock clock;
    const PublicKey selfKey = keyOf(1);
    Store store(selfKey, clock.Func());
    const PeerId self = idOf(selfKey), dialled = idOf(keyOf(2)), connected = idOf(keyOf(3)), other = idOf(keyOf(4));
    auto listed = [&] {
        auto peers = store.Peers();
        std::ranges::sort(peers);
        return peers;
    };
    auto sorted = [](std::vector<PeerId> ids) {
        std::ranges::sort(ids);
        return ids;
    };

    EXPECT_EQ(listed(), std::vector<PeerId>{self});
    ASSERT_TRUE(store.AddTempAddrs(dialled, std::vector{addr("/ip4/10.0.0.2/tcp/1")}));
    store.Connected(connected);
    ASSERT_TRUE(store.AddPubKey(connected, keyOf(3)));
    ASSERT_TRUE(store.SetProtocols(other, std::vector<std::string>{"/x/1"}));  // neither key nor address
    EXPECT_EQ(listed(), sorted({self, dialled, connected}));

    clock.t += 2min;  // the dialled peer's address expired; the connected one stays
    EXPECT_EQ(listed(), sorted({self, connected}));
    clock.t += 10h;
    store.Disconnected(connected);
    clock.t += PeerRetention - 1s;
    EXPECT_EQ(listed(), sorted({self, connected}));
    clock.t += 1s;  // forgotten: no connection, no address, retention over
    EXPECT_EQ(listed(), std::vector<PeerId>{self});
    clock.t += 1000h;
    EXPECT_EQ(listed(), std::vector<PeerId>{self});
    EXPECT_EQ(store.PubKey(self), selfKey);
}

TEST(PeerStore, Keys)
{
    Store store(keyOf(1));
    const PublicKey key = keyOf(2);
    const PeerId peer = idOf(key);

    auto wrong = store.AddPubKey(peer, keyOf(3));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), make_error_code(PeerStoreErrc::KeyMismatch));
    // Ed25519 IDs carry their key even before one is stored; hashed IDs do not.
    EXPECT_EQ(store.PubKey(peer), key);
    EXPECT_EQ(store.PubKey(hashedId(7)), std::nullopt);
    // Known only from an address someone handed us: not met, though its ID holds its key.
    const Multiaddr told[] = {addr("/ip4/10.0.0.1/tcp/4001")};
    ASSERT_TRUE(store.AddTempAddrs(peer, told));
    EXPECT_FALSE(store.Met(peer));
    ASSERT_TRUE(store.AddPubKey(peer, key));
    EXPECT_EQ(store.PubKey(peer), key);
    // A connection stores the key (or is open): met from then on, also after it closed.
    EXPECT_TRUE(store.Met(peer));
    store.Connected(hashedId(8));
    EXPECT_TRUE(store.Met(hashedId(8)));
    store.Disconnected(hashedId(8));
    EXPECT_FALSE(store.Met(hashedId(8))) << "no key stored: only the open connection counted";
}

TEST(PeerStore, ProtocolsAndRecordSeq)
{
    Store store(keyOf(1));
    const PeerId peer = idOf(keyOf(2));
    ASSERT_TRUE(store.SetProtocols(peer, std::vector<std::string>{"/ipfs/id/1.0.0", "/dnn/1.0.0", "/dnn/1.0.0"}));
    EXPECT_EQ(store.Protocols(peer), (std::vector<std::string>{"/ipfs/id/1.0.0", "/dnn/1.0.0"}));
    const std::vector<std::string> wanted = {"/dnn/2.0.0", "/dnn/1.0.0"};
    EXPECT_EQ(store.FirstSupportedProtocol(peer, wanted), "/dnn/1.0.0");
    EXPECT_EQ(store.FirstSupportedProtocol(hashedId(1), wanted), std::nullopt);

    std::vector<std::string> many;
    for (std::size_t i = 0; i < MaxProtocolsPerPeer + 5; ++i) many.push_back("/p/" + std::to_string(i));
    ASSERT_TRUE(store.SetProtocols(peer, many));
    EXPECT_EQ(store.Protocols(peer).size(), MaxProtocolsPerPeer);
    EXPECT_EQ(store.Protocols(peer).front(), "/p/0");

    EXPECT_TRUE(store.AcceptRecordSeq(peer, 5));
    EXPECT_TRUE(store.AcceptRecordSeq(peer, 5));  // the same record again
    EXPECT_FALSE(store.AcceptRecordSeq(peer, 4));
    EXPECT_TRUE(store.AcceptRecordSeq(peer, 9));
    EXPECT_FALSE(store.AcceptRecordSeq(peer, 8));
}

TEST(PeerStore, AddressBoundPerPeer)
{
    FakeClock clock;
    Store store(keyOf(1), clock.Func());
    const PeerId peer = idOf(keyOf(2));

    std::vector<Multiaddr> many;
    for (std::uint32_t i = 0; i < MaxAddrsPerPeer + 10; ++i) many.push_back(numberedAddr(i));
    ASSERT_TRUE(store.SetAnnouncedAddrs(peer, many));
    auto held = store.Addrs(peer);
    ASSERT_EQ(held.size(), MaxAddrsPerPeer);
    EXPECT_EQ(sortedText(held), sortedText({many.begin(), many.begin() + MaxAddrsPerPeer}));

    // Connect-given addresses beyond the bound push out those closest to expiry: the older
    // connect-given ones before anything announced.
    ASSERT_TRUE(store.SetAnnouncedAddrs(peer, std::vector{numberedAddr(1000)}));
    for (std::uint32_t i = 0; i < MaxAddrsPerPeer + 10; ++i) {
        clock.t += 1ms;
        ASSERT_TRUE(store.AddTempAddrs(peer, std::vector{numberedAddr(i)}));
    }
    held = store.Addrs(peer);
    EXPECT_EQ(held.size(), MaxAddrsPerPeer);
    EXPECT_TRUE(std::ranges::find(held, numberedAddr(1000)) != held.end());
    EXPECT_TRUE(std::ranges::find(held, numberedAddr(MaxAddrsPerPeer + 9)) != held.end());
    EXPECT_TRUE(std::ranges::find(held, numberedAddr(0)) == held.end());
}

TEST(PeerStore, PeerBound)
{
    FakeClock clock;
    Store store(keyOf(1), clock.Func());
    const auto one = std::vector{addr("/ip4/10.0.0.1/tcp/1")};
    // Fill the book; peer 0 is touched first, peer 1 is connected.
    for (std::uint32_t i = 0; i + 1 < MaxPeers; ++i) {
        clock.t += 1ms;
        ASSERT_TRUE(store.AddTempAddrs(hashedId(i), one));
    }
    store.Connected(hashedId(1));
    clock.t += 1ms;
    ASSERT_TRUE(store.AddTempAddrs(hashedId(MaxPeers), one));
    auto peers = store.Peers();
    EXPECT_EQ(peers.size(), MaxPeers);
    EXPECT_TRUE(std::ranges::find(peers, hashedId(0)) == peers.end());
    EXPECT_TRUE(std::ranges::find(peers, hashedId(MaxPeers)) != peers.end());
    EXPECT_TRUE(std::ranges::find(peers, store.Self()) != peers.end());

    // Expired peers make room before anyone is evicted.
    clock.t += TempAddrTTL;
    ASSERT_TRUE(store.AddTempAddrs(hashedId(MaxPeers + 1), one));
    // Listed: self and the newcomer; the connected peer is kept but has neither key nor address.
    EXPECT_EQ(store.Peers().size(), 2u);
    EXPECT_TRUE(store.IsConnected(hashedId(1)));

    // With every slot held by a connected peer there is no room for a new one.
    Store full(keyOf(1), clock.Func());
    for (std::uint32_t i = 0; i + 1 < MaxPeers; ++i) full.Connected(hashedId(i));
    auto refused = full.AddTempAddrs(hashedId(MaxPeers), one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), make_error_code(PeerStoreErrc::Full));
    EXPECT_EQ(full.Peers().size(), 1u);  // hashed IDs have no key and no address: only self
    full.Connected(hashedId(MaxPeers));  // connections are tracked regardless
    EXPECT_TRUE(full.IsConnected(hashedId(MaxPeers)));
}

TEST(PeerStore, ConcurrentUse)
{
    Store store(keyOf(1));
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (std::uint32_t i = 0; i < 500; ++i) {
                const PeerId peer = hashedId(t * 1000 + i % 50);
                (void)store.AddTempAddrs(peer, std::vector{numberedAddr(i)});
                store.Connected(peer);
                (void)store.SetAnnouncedAddrs(peer, std::vector{numberedAddr(i + 1)});
                (void)store.Addrs(peer);
                (void)store.Peers();
                store.Disconnected(peer);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.Peers().size(), 1u + 4 * 50);
}

}  // namespace
}  // namespace p2p::peerstore
