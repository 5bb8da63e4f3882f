// The listener's bound on inbound connections still in their handshake, against a flood of
// connections that never finish one.
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/multistream/message.hpp"
#include "p2p/network/limits.hpp"
#include "p2p/network/network.hpp"
#include "tests/support/pipe.hpp"

namespace p2p::network {
namespace {

using namespace std::chrono_literals;
using testing_support::RunTask;

// The listener's multistream header: what a connection in its handshake receives at once.
constexpr std::size_t headerSize = 1 + multistream::ProtocolId.size() + 1;

// What the listener sends first on a new connection: its header, or the error that ends the
// connection before any byte.
Task<Result<void>> firstBytes(tcp::ConnPtr conn)
{
    std::vector<std::uint8_t> header(headerSize);
    co_return co_await WithTimeout(ReadFull(*conn, header), 2s, "reading the header");
}

TEST(NetworkLimits, HandshakesInProgressAreBounded)
{
    asio::io_context io;
    const PrivateKey key = PrivateKey::Generate().value();
    peerstore::Store store(key.GetPublic());
    // The machine's limits, with room for every connection, so the handshake bound acts alone.
    Limits limits = DefaultLimits();
    limits.connections = 4 * limits.inboundHandshakes;
    Config config{upgrade::Config{&key, nullptr, {}}, PeerId::FromPublicKey(key.GetPublic()).value(), &store, limits, {}};
    auto net = std::make_unique<Network>(io.get_executor(), config);
    ASSERT_TRUE(net->Listen({*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}));
    net->Start();
    const Multiaddr addr = net->ListenAddrs().at(0);

    RunTask(io, [&]() -> Task<void> {
        // Connections that never answer fill every handshake slot; each is in its handshake.
        std::vector<tcp::ConnPtr> silent;
        for (std::size_t i = 0; i < limits.inboundHandshakes; ++i) {
            auto conn = co_await tcp::Dial(addr);
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            auto header = co_await firstBytes(*conn);
            EXPECT_TRUE(header) << i << ": " << header.error().Message();
            silent.push_back(*conn);
        }
        // One more is closed at once, before any handshake byte.
        auto extra = co_await tcp::Dial(addr);
        EXPECT_TRUE(extra);
        if (!extra) co_return;
        auto refused = co_await firstBytes(*extra);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_NE(refused.error(), make_error_code(p2p::Errc::Timeout)) << "closed at once, not left waiting";
        }
        // A slot freed by a peer that leaves is taken again.
        silent.back()->Reset();
        silent.pop_back();
        bool admitted = false;
        for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
            auto conn = co_await tcp::Dial(addr);
            if (!conn) break;
            admitted = static_cast<bool>(co_await firstBytes(*conn));
            if (admitted) silent.push_back(*conn);
        }
        EXPECT_TRUE(admitted);
        co_await net->Close();
    }());
}

}  // namespace
}  // namespace p2p::network
