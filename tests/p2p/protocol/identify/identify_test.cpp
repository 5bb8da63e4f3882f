// Identify behaviour: the message we send per connection and what a received one changes in
// the peer store.
#include "p2p/protocol/identify/identify.hpp"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "p2p/protocol/identify/error.hpp"
#include "p2p/record/peerRecord.hpp"

namespace p2p::identify {
namespace {

PrivateKey keyOf(std::uint8_t n)
{
    return PrivateKey::FromEd25519(*crypto::Ed25519PrivateKey::FromSeed(std::vector<std::uint8_t>(32, n)));
}

PeerId idOf(const PrivateKey& key) { return *PeerId::FromPublicKey(key.GetPublic()); }

Multiaddr addr(std::string_view text) { return *Multiaddr::Parse(text); }

std::vector<Multiaddr> addrs(std::initializer_list<std::string_view> texts)
{
    std::vector<Multiaddr> out;
    for (auto t : texts) out.push_back(addr(t));
    return out;
}

// Texts in order, for comparing address sets.
std::vector<std::string> texts(const std::vector<Multiaddr>& list)
{
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.String());
    std::ranges::sort(out);
    return out;
}

TEST(Identify, AgentVersionFormat)
{
    const std::string version(AgentVersion());
    EXPECT_TRUE(std::regex_match(version, std::regex("vaplo@([0-9a-f]{9}(-dirty)?|unknown)"))) << version;
}

TEST(Identify, BuildMessage)
{
    const PrivateKey key = keyOf(1);
    const LocalInfo local{.publicKey = key.GetPublic(),
                          .protocols = {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", "/dnn/1.0.0"},
                          .addrs = addrs({"/ip4/10.0.0.5/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001"}),
                          .signedRecord = {7, 7, 7}};
    struct Case
    {
        std::string_view remote;
        std::vector<Multiaddr> listen;
    };
    const Case cases[] = {
        {"/ip4/127.0.0.1/tcp/50000", local.addrs},
        {"/ip6/::1/tcp/50000", local.addrs},
        {"/ip4/10.0.0.9/tcp/50000", addrs({"/ip4/10.0.0.5/tcp/4001"})},
        {"/ip4/8.8.8.8/tcp/50000", addrs({"/ip4/10.0.0.5/tcp/4001"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        const Message m = BuildMessage(local, addr(c.remote));
        EXPECT_EQ(m.listenAddrs, c.listen);
        EXPECT_EQ(m.observedAddr, addr(c.remote));
        EXPECT_EQ(m.publicKey, key.GetPublic().Encode());
        EXPECT_EQ(m.protocols, local.protocols);
        EXPECT_EQ(m.protocolVersion, "");
        EXPECT_EQ(m.agentVersion, AgentVersion());
        EXPECT_EQ(m.signedPeerRecord, local.signedRecord);
    }
    LocalInfo unsigned_ = local;
    unsigned_.signedRecord.clear();
    EXPECT_EQ(BuildMessage(unsigned_, addr("/ip4/127.0.0.1/tcp/1")).signedPeerRecord, std::nullopt);
}

TEST(Identify, EncodeForSendingFitsRustPeers)
{
    const PrivateKey key = keyOf(1);
    std::vector<Multiaddr> many;
    for (int i = 0; i < 100; ++i)
        many.push_back(addr("/dns4/host-with-a-rather-long-name-" + std::to_string(i) + ".example.com/tcp/4001"));
    Message m = BuildMessage({.publicKey = key.GetPublic(),
                              .protocols = {"/a"},
                              .addrs = many,
                              .signedRecord = std::vector<std::uint8_t>(1000, 1)},
                             addr("/ip4/127.0.0.1/tcp/1"));

    // Small enough: sent as built.
    Message small = m;
    small.listenAddrs.resize(3);
    auto smallDecoded = DecodeMessage(EncodeForSending(small));
    ASSERT_TRUE(smallDecoded);
    EXPECT_EQ(*smallDecoded, small);

    // Too large: the record goes first, then addresses from the end.
    const auto bytes = EncodeForSending(m);
    EXPECT_LE(bytes.size(), MaxSendLength);
    auto decoded = DecodeMessage(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->signedPeerRecord, std::nullopt);
    ASSERT_FALSE(decoded->listenAddrs.empty());
    EXPECT_LT(decoded->listenAddrs.size(), many.size());
    EXPECT_TRUE(std::equal(decoded->listenAddrs.begin(), decoded->listenAddrs.end(), many.begin()));
    EXPECT_EQ(decoded->protocols, m.protocols);
}

TEST(Identify, ConsumeMessage)
{
    const PrivateKey remoteKey = keyOf(2), otherKey = keyOf(3);
    const PeerId remote = idOf(remoteKey);
    const std::string own = "/p2p/" + remote.String();
    auto seal = [&](const PrivateKey& k, std::uint64_t seq, std::vector<Multiaddr> a) {
        return *record::SealPeerRecord(k, {.peerId = idOf(k), .seq = seq, .addrs = std::move(a)});
    };
    const auto recordAddrs = addrs({"/ip4/10.0.0.7/tcp/4001", "/ip4/8.8.8.8/tcp/4001"});
    auto tampered = seal(remoteKey, 10, recordAddrs);
    tampered[tampered.size() - 1] ^= 1;

    enum class Prior
    {
        None,
        Seq20
    };
    struct Case
    {
        std::string_view name;
        std::string_view remoteAddr;
        std::vector<Multiaddr> listen;
        std::optional<std::vector<std::uint8_t>> record;
        Kind kind;
        Prior prior;
        std::vector<Multiaddr> want;
        bool fromRecord;
    };
    const auto listen = addrs({"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001", "/ip4/1.1.1.1/tcp/4001"});
    const Case cases[] = {
        {"loopback connection keeps all",
         "/ip4/127.0.0.1/tcp/9",
         listen,
         {},
         Kind::Identify,
         Prior::None,
         listen,
         false},
        {"private connection drops loopback",
         "/ip4/192.168.1.7/tcp/9",
         listen,
         {},
         Kind::Identify,
         Prior::None,
         addrs({"/ip4/192.168.1.20/tcp/4001", "/ip4/1.1.1.1/tcp/4001"}),
         false},
        {"public connection keeps public",
         "/ip4/9.9.9.9/tcp/9",
         listen,
         {},
         Kind::Identify,
         Prior::None,
         addrs({"/ip4/1.1.1.1/tcp/4001"}),
         false},
        {"valid record wins over listen addresses", "/ip4/10.0.0.1/tcp/9", listen, seal(remoteKey, 10, recordAddrs),
         Kind::Identify, Prior::None, recordAddrs, true},
        {"record addresses are filtered too", "/ip4/9.9.9.9/tcp/9", listen, seal(remoteKey, 10, recordAddrs),
         Kind::Identify, Prior::None, addrs({"/ip4/8.8.8.8/tcp/4001"}), true},
        {"tampered record ignored", "/ip4/9.9.9.9/tcp/9", listen, tampered, Kind::Identify, Prior::None,
         addrs({"/ip4/1.1.1.1/tcp/4001"}), false},
        {"record of another peer ignored", "/ip4/9.9.9.9/tcp/9", listen, seal(otherKey, 10, recordAddrs),
         Kind::Identify, Prior::None, addrs({"/ip4/1.1.1.1/tcp/4001"}), false},
        {"stale record ignored", "/ip4/9.9.9.9/tcp/9", listen, seal(remoteKey, 10, recordAddrs), Kind::Identify,
         Prior::Seq20, addrs({"/ip4/1.1.1.1/tcp/4001"}), false},
        {"own /p2p suffix dropped",
         "/ip4/9.9.9.9/tcp/9",
         addrs({std::string_view("/ip4/1.1.1.1/tcp/4001" + own)}),
         {},
         Kind::Identify,
         Prior::None,
         addrs({"/ip4/1.1.1.1/tcp/4001"}),
         false},
        {"push without addresses keeps them",
         "/ip4/9.9.9.9/tcp/9",
         {},
         {},
         Kind::Push,
         Prior::None,
         addrs({"/ip4/5.5.5.5/tcp/1"}),
         false},
        {"identify without addresses clears them",
         "/ip4/9.9.9.9/tcp/9",
         {},
         {},
         Kind::Identify,
         Prior::None,
         {},
         false},
        {"push with addresses replaces them",
         "/ip4/9.9.9.9/tcp/9",
         listen,
         {},
         Kind::Push,
         Prior::None,
         addrs({"/ip4/1.1.1.1/tcp/4001"}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peerstore::Store store(keyOf(1).GetPublic());
        store.Connected(remote);
        ASSERT_TRUE(store.SetAnnouncedAddrs(remote, addrs({"/ip4/5.5.5.5/tcp/1"})));
        ASSERT_TRUE(store.SetProtocols(remote, std::vector<std::string>{"/old/1"}));
        if (c.prior == Prior::Seq20) {
            ASSERT_TRUE(store.AcceptRecordSeq(remote, 20));
        }
        const Message m{
            .publicKey = remoteKey.GetPublic().Encode(),
            .listenAddrs = c.listen,
            .protocols = c.kind == Kind::Identify ? std::vector<std::string>{"/dnn/1.0.0"} : std::vector<std::string>{},
            .signedPeerRecord = c.record};
        auto consumed = ConsumeMessage(store, remote, addr(c.remoteAddr), m, c.kind);
        ASSERT_TRUE(consumed) << consumed.error().Message();
        EXPECT_EQ(consumed->fromRecord, c.fromRecord);
        EXPECT_EQ(texts(store.Addrs(remote)), texts(c.want));
        // A push without protocols leaves them as they were.
        EXPECT_EQ(store.Protocols(remote), c.kind == Kind::Identify ? std::vector<std::string>{"/dnn/1.0.0"}
                                                                    : std::vector<std::string>{"/old/1"});
        EXPECT_EQ(store.PubKey(remote), remoteKey.GetPublic());
    }
}

TEST(Identify, ConsumeDropsConnectGivenAddresses)
{
    const PrivateKey remoteKey = keyOf(2);
    const PeerId remote = idOf(remoteKey);
    peerstore::Store store(keyOf(1).GetPublic());
    ASSERT_TRUE(store.AddTempAddrs(remote, addrs({"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"})));
    store.Connected(remote);
    const Message m{.listenAddrs = addrs({"/ip4/127.0.0.1/tcp/2", "/ip4/127.0.0.1/tcp/3"})};
    ASSERT_TRUE(ConsumeMessage(store, remote, addr("/ip4/127.0.0.1/tcp/2"), m, Kind::Identify));
    EXPECT_EQ(texts(store.Addrs(remote)), texts(addrs({"/ip4/127.0.0.1/tcp/2", "/ip4/127.0.0.1/tcp/3"})));
}

TEST(Identify, ConsumeRejectsForeignKeys)
{
    const PeerId remote = idOf(keyOf(2));
    struct Case
    {
        std::string_view name;
        std::vector<std::uint8_t> key;
        IdentifyErrc want;
    };
    const Case cases[] = {
        {"key of another peer", keyOf(3).GetPublic().Encode(), IdentifyErrc::KeyMismatch},
        {"not a key", {1, 2, 3}, IdentifyErrc::BadKey},
        {"empty", {}, IdentifyErrc::BadKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peerstore::Store store(keyOf(1).GetPublic());
        const Message m{.publicKey = c.key, .listenAddrs = addrs({"/ip4/127.0.0.1/tcp/1"}), .protocols = {"/a"}};
        auto consumed = ConsumeMessage(store, remote, addr("/ip4/127.0.0.1/tcp/9"), m, Kind::Identify);
        ASSERT_FALSE(consumed);
        EXPECT_EQ(consumed.error(), make_error_code(c.want));
        EXPECT_TRUE(store.Addrs(remote).empty());
        EXPECT_TRUE(store.Protocols(remote).empty());
    }
}

}  // namespace
}  // namespace p2p::identify
