// The listener's bounds on inbound connections still in their handshake, per source address and
// in all, against floods of connections that never finish one.
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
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

// A raw connection to the listener from the loopback address 127.0.0.<host> (all of 127/8 is
// the local machine, so each <host> is another source address).
struct Raw
{
    std::shared_ptr<asio::ip::tcp::socket> socket;
};

Task<Result<Raw>> dialFrom(std::uint8_t host, const Multiaddr& to)
{
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
    boost::system::error_code ec;
    socket->open(asio::ip::tcp::v4(), ec);
    if (!ec) socket->bind({asio::ip::address_v4({127, 0, 0, host}), 0}, ec);
    if (ec) co_return MakeError(Errc::InvalidArgument, ec.message());
    auto endpoint = tcp::ToEndpoint(to);
    if (!endpoint) co_return endpoint.error();
    auto [connectError] = co_await socket->async_connect(*endpoint, UseTuple);
    if (connectError) co_return MakeError(Errc::InvalidArgument, connectError.message());
    co_return Raw{socket};
}

// What the listener sends next on a connection: its header (true), or nothing because it closed
// the connection (false); a timeout means it left the connection waiting.
Task<Result<bool>> admitted(const Raw& raw)
{
    auto read = [](std::shared_ptr<asio::ip::tcp::socket> s) -> Task<Result<bool>> {
        std::vector<std::uint8_t> header(headerSize);
        auto [ec, n] = co_await asio::async_read(*s, asio::buffer(header), UseTuple);
        co_return !ec && n == headerSize;
    };
    co_return co_await WithTimeout(read(raw.socket), 2s, "reading the header");
}

struct Listening
{
    asio::io_context io;
    PrivateKey key = PrivateKey::Generate().value();
    peerstore::Store store{key.GetPublic()};
    Limits limits = DefaultLimits();
    std::vector<std::string> notices;
    std::unique_ptr<Network> net;
    Multiaddr addr;

    Listening()
    {
        // Room for every connection, so the handshake bounds act alone.
        limits.connections = 4 * limits.inboundHandshakes;
        Config config{
            upgrade::Config{&key, nullptr, {}}, PeerId::FromPublicKey(key.GetPublic()).value(), &store, limits, {}, {}};
        config.notice = [this](const std::string& text) { notices.push_back(text); };
        net = std::make_unique<Network>(io.get_executor(), config);
        EXPECT_TRUE(net->Listen({*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}));
        net->Start();
        addr = net->ListenAddrs().at(0);
    }
};

// Silent connections from one address take at most MaxInboundHandshakesPerAddress slots; the
// next from that address is closed at once, with one notice, while other addresses get in.
TEST(NetworkLimits, HandshakesArePerSourceAddress)
{
    Listening node;
    RunTask(node.io, [&]() -> Task<void> {
        std::vector<Raw> silent;
        for (std::size_t i = 0; i < MaxInboundHandshakesPerAddress; ++i) {
            auto raw = co_await dialFrom(2, node.addr);
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            auto header = co_await admitted(*raw);
            EXPECT_TRUE(header && *header) << i;
            silent.push_back(*raw);
        }
        for (int extra = 0; extra < 3; ++extra) {
            auto raw = co_await dialFrom(2, node.addr);
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            auto refused = co_await admitted(*raw);
            EXPECT_TRUE(refused && !*refused) << "closed at once, not left waiting";
        }
        EXPECT_EQ(node.notices.size(), 1u) << "refusals are reported, not each one";
        if (!node.notices.empty()) {
            EXPECT_NE(node.notices[0].find("/ip4/127.0.0.2/"), std::string::npos) << node.notices[0];
        }
        auto other = co_await dialFrom(3, node.addr);
        EXPECT_TRUE(other);
        if (!other) co_return;
        auto header = co_await admitted(*other);
        EXPECT_TRUE(header && *header) << "another address is not held up";
        // A slot freed by a peer that leaves is taken again.
        silent.back().socket->close();
        silent.pop_back();
        bool again = false;
        for (int attempt = 0; attempt < 50 && !again; ++attempt) {
            auto raw = co_await dialFrom(2, node.addr);
            if (!raw) break;
            auto got = co_await admitted(*raw);
            again = got && *got;
            if (again) silent.push_back(*raw);
        }
        EXPECT_TRUE(again);
        co_await node.net->Close();
    }());
}

// With every slot taken by silent connections from several addresses, a newcomer from yet
// another address still gets in: the oldest handshake gives way to it.
TEST(NetworkLimits, OldestHandshakeYieldsWhenAllSlotsAreTaken)
{
    Listening node;
    RunTask(node.io, [&]() -> Task<void> {
        std::vector<Raw> silent;
        for (std::size_t i = 0; i < node.limits.inboundHandshakes; ++i) {
            auto raw = co_await dialFrom(static_cast<std::uint8_t>(2 + i / MaxInboundHandshakesPerAddress), node.addr);
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            auto header = co_await admitted(*raw);
            EXPECT_TRUE(header && *header) << i;
            silent.push_back(*raw);
        }
        for (int newcomer = 0; newcomer < 3; ++newcomer) {
            auto raw = co_await dialFrom(200, node.addr);
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            auto header = co_await admitted(*raw);
            EXPECT_TRUE(header && *header) << newcomer;
            silent.push_back(*raw);
            // The oldest silent one was closed to make room.
            auto closed = co_await admitted(silent[static_cast<std::size_t>(newcomer)]);
            EXPECT_TRUE(closed && !*closed) << "oldest handshake " << newcomer << " still open";
        }
        co_await node.net->Close();
    }());
}

}  // namespace
}  // namespace p2p::network
