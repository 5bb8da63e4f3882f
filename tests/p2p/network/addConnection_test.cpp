// A connection whose muxer has already ended when it joins the network (the peer reset it right
// after the handshake) must leave no trace: not counted, and its peer not shown as connected.
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/network/limits.hpp"
#include "p2p/network/network.hpp"
#include "tests/support/pipe.hpp"

namespace p2p::network {
namespace {

using testing_support::RunTask;

// A muxer the peer has already torn down: every call fails at once, without suspending.
class EndedMuxer : public MuxedConn
{
public:
    Task<Result<ByteStreamPtr>> OpenStream() override { co_return MakeError(Errc::Closed, "ended"); }
    Task<Result<ByteStreamPtr>> AcceptStream() override { co_return MakeError(Errc::Closed, "ended"); }
    void Close() override {}
    [[nodiscard]] bool Closed() const override { return true; }
    Task<Result<void>> Wait(Clock::duration) override { co_return Result<void>{}; }
};

TEST(AddConnection, AMuxerEndedBeforeJoiningLeavesNoConnection)
{
    asio::io_context io;
    const PrivateKey key = PrivateKey::Generate().value();
    peerstore::Store store{key.GetPublic()};
    Config config{upgrade::Config{&key, nullptr, {}},
                  PeerId::FromPublicKey(key.GetPublic()).value(),
                  &store,
                  DefaultLimits(),
                  {},
                  {}};
    Network net(io.get_executor(), config);
    int connected = 0, disconnected = 0;
    net.OnConnected([&](const ConnectionPtr&) { ++connected; });
    net.OnDisconnected([&](const ConnectionPtr&) { ++disconnected; });

    const PrivateKey remoteKey = PrivateKey::Generate().value();
    const PeerId remote = PeerId::FromPublicKey(remoteKey.GetPublic()).value();
    const auto addr = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
    auto add = [](Network& n, transport::Secured s, Multiaddr a) -> Task<void> {
        (void)n.AddInbound(std::move(s), a, a);
        co_return;
    };
    RunTask(io, add(net, transport::Secured{std::make_shared<EndedMuxer>(), remote, remoteKey.GetPublic(), "/noise"},
                    addr));

    EXPECT_FALSE(store.IsConnected(remote));
    EXPECT_EQ(net.ConnectionCount(), 0U);
    EXPECT_EQ(connected, disconnected);
    RunTask(io, net.Close());
}

}  // namespace
}  // namespace p2p::network
