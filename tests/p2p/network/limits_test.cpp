// Resource limits scaled to the machine, and the ledger of open streams.
#include "p2p/network/limits.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/network/error.hpp"

namespace {

using p2p::network::Limits;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

p2p::PeerId randomPeer()
{
    auto key = p2p::PrivateKey::Generate();
    return *p2p::PeerId::FromPublicKey(key->GetPublic());
}

TEST(Limits, ScaleWithMemoryAndDescriptors)
{
    struct Case
    {
        std::string name;
        std::uint64_t memory, fds;
        std::size_t connections, streams, streamsPerPeer;
    };
    const Case cases[] = {
        // 24 GiB: a 3 GiB share, 3072 connections of 1 MiB, 12288 streams of 256 KiB.
        {"desktop, high descriptor limit", 24 * GiB, 1 << 20, 3072, 12288, 1024},
        {"desktop, common descriptor limit", 24 * GiB, 1024, 512, 12288, 1024},
        // The share is capped at 4 GiB.
        {"large server", 512 * GiB, 1 << 20, 4096, 16384, 1024},
        {"unlimited descriptors", 16 * GiB, UINT64_MAX, 2048, 8192, 1024},
        // 1 GiB: the 128 MiB floor of the share.
        {"small machine", 1 * GiB, 1024, 128, 512, 64},
        {"memory unknown", 0, 4096, 128, 512, 64},
        {"few descriptors: the floor", 8 * GiB, 32, 64, 4096, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Limits l = p2p::network::ScaledLimits(c.memory, c.fds);
        EXPECT_EQ(l.connections, c.connections);
        EXPECT_EQ(l.streams, c.streams);
        EXPECT_EQ(l.streamsPerPeer, c.streamsPerPeer);
    }
    const Limits here = p2p::network::DefaultLimits();
    EXPECT_GE(here.connections, p2p::network::FloorConnections);
    EXPECT_LE(here.connections, p2p::network::CeilConnections);
}

// A stream that does nothing; only its lifetime matters to the ledger.
class NullStream final : public p2p::ByteStream
{
public:
    p2p::Task<p2p::Result<std::size_t>> ReadSome(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
    p2p::Task<p2p::Result<void>> Write(std::span<const std::uint8_t>) override { co_return p2p::Result<void>{}; }
    p2p::Task<p2p::Result<void>> CloseWrite() override { co_return p2p::Result<void>{}; }
    void Reset() override {}
};

TEST(StreamLedger, RefusesBeyondTheLimitsAndFreesOnDrop)
{
    Limits limits;
    limits.streams = 3;
    limits.streamsPerPeer = 2;
    auto ledger = std::make_shared<p2p::network::StreamLedger>(limits);
    const auto a = randomPeer(), b = randomPeer(), c = randomPeer();
    std::vector<p2p::ByteStreamPtr> open;
    auto admit = [&](const p2p::PeerId& peer) {
        auto s = ledger->Admit(peer, std::make_shared<NullStream>());
        if (s) open.push_back(*s);
        return s ? std::string("ok") : s.error().Message();
    };
    EXPECT_EQ(admit(a), "ok");
    EXPECT_EQ(admit(a), "ok");
    EXPECT_EQ(admit(a), "resource limit exceeded: streams of peer " + a.String() + " (limit 2)");
    EXPECT_EQ(admit(b), "ok");
    EXPECT_EQ(admit(c), "resource limit exceeded: streams (limit 3)");
    auto refused = ledger->Admit(c, std::make_shared<NullStream>());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error() == make_error_code(p2p::network::NetErrc::ResourceLimit));
    EXPECT_FALSE(ledger->Check(c));
    EXPECT_EQ(ledger->Open(), 3u);
    EXPECT_EQ(ledger->Open(a), 2u);

    // Dropping a stream, on whatever thread, gives its place back.
    std::thread([s = std::move(open.front())]() mutable { s.reset(); }).join();
    open.erase(open.begin());
    EXPECT_EQ(ledger->Open(a), 1u);
    EXPECT_EQ(admit(c), "ok");
    open.clear();
    EXPECT_EQ(ledger->Open(), 0u);
    EXPECT_EQ(ledger->Open(a), 0u);
}

// Inbound streams hold their connection's place as well as the peer's, until they are dropped.
TEST(StreamLedger, InboundStreamsCountPerConnectionUntilDropped)
{
    Limits limits;
    limits.streams = 10;
    limits.streamsPerPeer = 10;
    limits.inboundStreamsPerConnection = 2;
    auto ledger = std::make_shared<p2p::network::StreamLedger>(limits);
    const auto peer = randomPeer();
    std::vector<p2p::ByteStreamPtr> open;
    auto admit = [&](std::uint64_t connection) {
        auto s = ledger->AdmitInbound(peer, connection, std::make_shared<NullStream>());
        if (s) open.push_back(*s);
        return s ? std::string("ok") : s.error().Message();
    };
    EXPECT_EQ(admit(1), "ok");
    EXPECT_EQ(admit(1), "ok");
    EXPECT_EQ(admit(1), "resource limit exceeded: inbound streams of connection (limit 2)");
    // Another connection of the same peer has places of its own; outbound streams take none.
    EXPECT_EQ(admit(2), "ok");
    EXPECT_TRUE(ledger->Admit(peer, std::make_shared<NullStream>()));
    EXPECT_EQ(ledger->OpenInbound(1), 2u);
    EXPECT_EQ(ledger->OpenInbound(2), 1u);
    EXPECT_EQ(ledger->Open(peer), 3u);

    open.erase(open.begin());
    EXPECT_EQ(ledger->OpenInbound(1), 1u);
    EXPECT_EQ(admit(1), "ok");
    open.clear();
    EXPECT_EQ(ledger->OpenInbound(1), 0u);
    EXPECT_EQ(ledger->OpenInbound(2), 0u);
    EXPECT_EQ(ledger->Open(), 0u);
}

TEST(StreamLedger, CountsStayExactUnderManyThreads)
{
    Limits limits;
    limits.streams = 1000;
    limits.streamsPerPeer = 1000;
    auto ledger = std::make_shared<p2p::network::StreamLedger>(limits);
    const auto peer = randomPeer();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto s = ledger->Admit(peer, std::make_shared<NullStream>());
                EXPECT_TRUE(s);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ledger->Open(), 0u);
    EXPECT_TRUE(ledger->Check(peer));
}

}  // namespace
