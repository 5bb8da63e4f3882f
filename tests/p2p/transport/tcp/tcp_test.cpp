// Tests of the TCP transport on 127.0.0.1.
#include "p2p/transport/tcp/tcp.hpp"

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/pipe.hpp"

namespace p2p::tcp {
namespace {

using testing_support::RunTask;

Multiaddr addr(std::string_view text)
{
    auto a = Multiaddr::Parse(text);
    EXPECT_TRUE(a) << text;
    return a ? *a : Multiaddr();
}

// Sets or clears LIBP2P_TCP_REUSEPORT for one scope.
struct EnvScope
{
    explicit EnvScope(const char* value)
    {
        if (value)
            setenv("LIBP2P_TCP_REUSEPORT", value, 1);
        else
            unsetenv("LIBP2P_TCP_REUSEPORT");
    }
    ~EnvScope() { unsetenv("LIBP2P_TCP_REUSEPORT"); }
};

TEST(Tcp, AddressConversion)
{
    struct Case
    {
        const char* text;
        bool valid;
        const char* ip;
        unsigned short port;
    };
    const Case cases[] = {
        {"/ip4/127.0.0.1/tcp/4001", true, "127.0.0.1", 4001},
        {"/ip4/0.0.0.0/tcp/0", true, "0.0.0.0", 0},
        {"/ip6/::1/tcp/65535", true, "::1", 65535},
        {"/ip4/127.0.0.1/udp/4001", false, "", 0},
        {"/ip4/127.0.0.1", false, "", 0},
        {"/dns4/example.com/tcp/443", false, "", 0},
        {"/ip4/127.0.0.1/tcp/1/ws", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto endpoint = ToEndpoint(addr(c.text));
        ASSERT_EQ(endpoint.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(endpoint.error(), make_error_code(Errc::UnsupportedAddress));
            continue;
        }
        EXPECT_EQ(endpoint->address().to_string(), c.ip);
        EXPECT_EQ(endpoint->port(), c.port);
        EXPECT_EQ(FromEndpoint(*endpoint).String(), c.text);
    }
    // A zone-scoped address has no multiaddress: the empty one, not the address without its zone.
    EXPECT_TRUE(FromEndpoint(Endpoint(asio::ip::make_address_v6("fe80::1%1"), 4001)).Empty());
    EXPECT_EQ(FromEndpoint(Endpoint(asio::ip::make_address_v6("::ffff:10.0.0.1"), 80)).String(),
              "/ip6/::ffff:10.0.0.1/tcp/80");
}

TEST(Tcp, ReusePortSwitch)
{
    struct Case
    {
        const char* value;
        bool enabled;
    };
    const Case cases[] = {
        {nullptr, true},  {"true", true}, {"1", true},  {"", true},   {"false", false},
        {"FALSE", false}, {"f", false},   {"F", false}, {"0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvScope env(c.value);
        EXPECT_EQ(ReusePortEnabled(), c.enabled);
    }
}

TEST(Tcp, ListenDialExchangeAndSourcePort)
{
    // With reuse on, the dialled connection leaves from the listening port; with it off, from an
    // ephemeral one.
    for (const char* reuse : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(reuse ? "reuse off" : "reuse on");
        EnvScope env(reuse);
        asio::io_context io;
        auto server = Listener::Listen(io.get_executor(), addr("/ip4/127.0.0.1/tcp/0"));
        ASSERT_TRUE(server) << server.error().Message();
        auto client = Listener::Listen(io.get_executor(), addr("/ip4/0.0.0.0/tcp/0"));
        ASSERT_TRUE(client) << client.error().Message();
        const unsigned short serverPort = (*server)->LocalEndpoint().port();
        const unsigned short clientPort = (*client)->LocalEndpoint().port();
        ASSERT_NE(serverPort, 0);
        EXPECT_EQ((*server)->Addr().String(), "/ip4/127.0.0.1/tcp/" + std::to_string(serverPort));

        RunTask(io, [&]() -> Task<void> {
            auto dialed = co_await Dial((*server)->Addr(), clientPort);
            EXPECT_TRUE(dialed);
            if (!dialed) co_return;
            auto accepted = co_await (*server)->Accept();
            EXPECT_TRUE(accepted);
            if (!accepted) co_return;
            auto remote = ToEndpoint((*accepted)->RemoteAddr());
            EXPECT_TRUE(remote);
            if (reuse) {
                EXPECT_NE(remote->port(), clientPort);
            } else {
                EXPECT_EQ(remote->port(), clientPort);
            }
            EXPECT_EQ((*dialed)->RemoteAddr(), (*server)->Addr());
            asio::ip::tcp::no_delay noDelay;
            (*dialed)->GetSocket().get_option(noDelay);
            EXPECT_TRUE(noDelay.value());
            (*accepted)->GetSocket().get_option(noDelay);
            EXPECT_TRUE(noDelay.value());

            const std::array<std::uint8_t, 3> hello{1, 2, 3};
            EXPECT_TRUE(co_await (*dialed)->Write(hello));
            EXPECT_TRUE(co_await (*dialed)->CloseWrite());
            std::array<std::uint8_t, 3> got{};
            EXPECT_TRUE(co_await ReadFull(**accepted, got));
            EXPECT_EQ(got, hello);
            auto eof = co_await (*accepted)->ReadSome(got);
            EXPECT_FALSE(eof);
            if (!eof) {
                EXPECT_EQ(eof.error().Message(), "EOF");
            }
        }());
    }
}

TEST(Tcp, DialFailuresAndClosedListener)
{
    asio::io_context io;
    auto listener = Listener::Listen(io.get_executor(), addr("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(listener);
    const Multiaddr gone = (*listener)->Addr();
    RunTask(io, [&]() -> Task<void> {
        // Accept fails once the listener closes, also while waiting.
        auto pending = [&]() -> Task<Result<ConnPtr>> { co_return co_await (*listener)->Accept(); };
        asio::steady_timer t(io, std::chrono::milliseconds(10));
        using namespace asio::experimental::awaitable_operators;
        auto closer = [&]() -> Task<void> {
            co_await t.async_wait(asio::use_awaitable);
            (*listener)->Close();
        };
        auto accepted = co_await (pending() && closer());
        EXPECT_FALSE(accepted);
        if (!accepted) {
            EXPECT_EQ(accepted.error(), make_error_code(StreamErrc::Closed));
        }
        // Nobody listens there any more: refused, with and without the shared port.
        auto other = Listener::Listen(io.get_executor(), addr("/ip4/0.0.0.0/tcp/0"));
        EXPECT_TRUE(other);
        const unsigned short otherPort = (*other)->LocalEndpoint().port();
        for (auto port : {std::optional<unsigned short>{}, std::optional<unsigned short>{otherPort}}) {
            auto dialed = co_await Dial(gone, port);
            EXPECT_FALSE(dialed);
        }
        auto wrong = co_await Dial(addr("/ip4/127.0.0.1/udp/1"));
        EXPECT_FALSE(wrong);
        if (!wrong) {
            EXPECT_EQ(wrong.error(), make_error_code(Errc::UnsupportedAddress));
        }
    }());
}

}  // namespace
}  // namespace p2p::tcp
