// The WebSocket client against a hand-written server on 127.0.0.1: the request it sends, a byte
// stream over fragmented messages with pings and a close, and every bound and refusal, each a row
// of one table.
#include "p2p/transport/websocket/dial.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/base/format.hpp"
#include "tests/p2p/transport/websocket/rawServer.hpp"
#include "tests/support/pipe.hpp"

namespace p2p::ws {
namespace {

using namespace testing_support::ws;
using testing_support::RunTask;
using Acceptor = asio::ip::tcp::acceptor;
using Socket = asio::ip::tcp::socket;
using namespace asio::experimental::awaitable_operators;

Task<void> writeBytes(Socket& s, const std::string& text)
{
    co_await asio::async_write(s, asio::buffer(text), UseTuple);
}
Task<void> writeBytes(Socket& s, const Bytes& bytes) { co_await asio::async_write(s, asio::buffer(bytes), UseTuple); }

// Reads until the client closes (its close frame, or the connection), so the client sees only
// what the script wrote; then the server's end closes.
Task<void> drain(Socket& s, asio::streambuf& buf)
{
    for (;;) {
        auto f = co_await ReadClientFrame(s, buf);
        if (!f || f->opcode == 0x8) co_return;
    }
}

// Reads until the client goes away: a server that never closes.
Task<void> hold(Socket& s)
{
    std::array<char, 4096> sink{};
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), UseTuple);
        if (ec) co_return;
    }
}

// A server script: gets the accepted socket, its read buffer and the client's request.
using Script = std::function<Task<void>(Socket&, asio::streambuf&, const Request&)>;

// Accepts one connection on `acceptor`, reads the request, runs the script, then drains (or holds
// the connection open until the client ends it).
Task<void> serveOnce(Acceptor& acceptor, Script script, std::string* head = nullptr, bool holdOpen = false)
{
    auto [ec, socket] = co_await acceptor.async_accept(UseTuple);
    if (ec) co_return;
    asio::streambuf buf;
    auto request = co_await ReadRequest(socket, buf);
    if (!request) co_return;
    if (head) *head = request->head;
    co_await script(socket, buf, *request);
    if (holdOpen)
        co_await hold(socket);
    else
        co_await drain(socket, buf);
}

Multiaddr addrOf(const Acceptor& acceptor, std::string_view suffix)
{
    auto m = Multiaddr::Parse(Sprintf("/ip4/127.0.0.1/tcp/%d%s", acceptor.local_endpoint().port(), suffix));
    EXPECT_TRUE(m);
    return m ? *m : Multiaddr();
}

Acceptor listen(asio::io_context& io)
{
    return Acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Reads everything until the stream ends; returns the bytes and the error that ended it.
Task<std::pair<std::string, Error>> readAll(ByteStream& s, std::size_t chunk)
{
    std::string got;
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
        auto n = co_await s.ReadSome(buf);
        if (!n) co_return std::pair{got, n.error()};
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Message boundaries mean nothing: fragments, pings between them and empty frames read as one
// stream, in pieces as small as the reader asks for; pings are answered with the same payload; our
// writes arrive as masked binary frames; the server's close frame reads as EOF.
TEST(WebSocketDial, ByteStreamOverMessages)
{
    asio::io_context io;
    Acceptor acceptor = listen(io);
    std::string head;
    std::vector<ClientFrame> fromClient;
    Script script = [&](Socket& s, asio::streambuf& buf, const Request& r) -> Task<void> {
        std::string out = SwitchingProtocols(r.key);
        out += text(Frame(0x2, "hel", false));
        out += text(Frame(0x9, "ping!"));
        out += text(Frame(0x0, "lo", true));
        out += text(Frame(0x2, ""));
        out += text(Frame(0x2, std::string(300, 'w')));
        out += text(Frame(0x2, "!"));
        co_await writeBytes(s, out);
        // The client's write and the pong, in either order.
        while (fromClient.size() < 2) {
            auto f = co_await ReadClientFrame(s, buf);
            if (!f) co_return;
            fromClient.push_back(*f);
        }
        co_await writeBytes(s, Frame(0x8, "\x03\xe8"));
        if (auto f = co_await ReadClientFrame(s, buf)) fromClient.push_back(*f);
        // The server closes TCP first after a closing handshake.
        s.close();
    };
    auto client = [&]() -> Task<void> {
        auto conn = co_await Dial(addrOf(acceptor, "/ws/http-path/a%2Fb%20c"));
        EXPECT_TRUE(conn) << conn.error().Message();
        if (!conn) co_return;
        EXPECT_EQ((*conn)->RemoteAddr().String(), addrOf(acceptor, "/ws/http-path/a%2Fb%20c").String());
        EXPECT_EQ((*conn)->LocalAddr().Components().back().Name(), "ws");
        const std::string hello = "abc";
        auto wrote =
            co_await (*conn)->Write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
        EXPECT_TRUE(wrote);
        auto [got, end] = co_await readAll(**conn, 3);
        EXPECT_EQ(got, "hello" + std::string(300, 'w') + "!");
        EXPECT_EQ(end, make_error_code(StreamErrc::Eof));
        (*conn)->Reset();
    };
    const auto started = Clock::now();
    RunTask(io, [&]() -> Task<void> { co_await (serveOnce(acceptor, script, &head) && client()); }());
    // No timer of the finished connection (Beast's pings) holds the executor.
    EXPECT_LT(Clock::now() - started, IdleTimeout / 2);

    EXPECT_NE(head.find("GET /a/b%20c HTTP/1.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find(Sprintf("Host: 127.0.0.1:%d\r\n", acceptor.local_endpoint().port())), std::string::npos)
        << head;
    ASSERT_GE(fromClient.size(), 2u);
    std::sort(fromClient.begin(), fromClient.begin() + 2, [](auto& a, auto& b) { return a.opcode < b.opcode; });
    EXPECT_EQ(fromClient[0].opcode, 0x2);
    EXPECT_EQ(fromClient[0].payload, "abc");
    EXPECT_EQ(fromClient[1].opcode, 0xA);
    EXPECT_EQ(fromClient[1].payload, "ping!");
    ASSERT_EQ(fromClient.size(), 3u);
    EXPECT_EQ(fromClient[2].opcode, 0x8);
}

// Each row: what the server answers, whether the dial or the first read fails, and how.
TEST(WebSocketDial, HostileServers)
{
    enum class Fails
    {
        Dial,
        Read
    };
    struct Case
    {
        std::string_view name;
        std::function<std::string(const Request&)> answer;  // empty: never answers
        Fails fails;
        std::error_code code;
        std::string_view text;  // a part of the error text
        bool holdOpen = false;  // the server never closes: the client's own limits end it
    };
    const auto bytes = [](const Bytes& b) { return text(b); };
    const Case cases[] = {
        {"not found", [](const Request&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
         Fails::Dial, make_error_code(Errc::UpgradeRefused), "websocket upgrade refused: HTTP 404 Not Found"},
        {"ok instead of 101",
         [](const Request&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"); }, Fails::Dial,
         make_error_code(Errc::UpgradeRefused), "websocket upgrade refused: HTTP 200 OK"},
        {"redirect",
         [](const Request&) {
             return std::string(
                 "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n");
         },
         Fails::Dial, make_error_code(Errc::Redirected),
         R"(websocket upgrade answered HTTP 302 redirecting to "ws://127.0.0.1:1/elsewhere": not followed)"},
        {"oversize header",
         [](const Request& r) { return SwitchingProtocols(r.key, "X-Pad: " + std::string(9000, 'x') + "\r\n"); },
         Fails::Dial, make_error_code(Errc::HeaderTooLarge),
         "websocket upgrade response header longer than 8192 bytes"},
        {"endless header line",
         [](const Request&) { return "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(20000, 'x'); },
         Fails::Dial, make_error_code(Errc::HeaderTooLarge), "header longer than 8192"},
        {"wrong accept key", [](const Request&) { return SwitchingProtocols("another key"); }, Fails::Dial,
         make_error_code(Errc::BadHandshake), "invalid websocket upgrade response"},
        {"not http", [](const Request&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"); }, Fails::Dial,
         make_error_code(Errc::BadHandshake), "invalid websocket upgrade response"},
        {"length beyond the message limit",
         [&](const Request& r) {
             return SwitchingProtocols(r.key) + bytes(Frame(0x2, "", true, false, MaxMessageSize + 1));
         },
         Fails::Read, make_error_code(Errc::MessageTooLarge), "websocket message longer than the limit"},
        {"fragments beyond the message limit",
         [&](const Request& r) {
             return SwitchingProtocols(r.key) + bytes(Frame(0x2, std::string(MaxMessageSize, 'a'), false)) +
                    bytes(Frame(0x0, "b", true));
         },
         Fails::Read, make_error_code(Errc::MessageTooLarge), "websocket message longer than the limit"},
        {"length beyond the limit, then silence",
         [&](const Request& r) {
             return SwitchingProtocols(r.key) + bytes(Frame(0x2, "", true, false, MaxMessageSize + 1));
         },
         Fails::Read, make_error_code(p2p::Errc::Timeout), "websocket peer silent past the idle limit", true},
        {"text frame", [&](const Request& r) { return SwitchingProtocols(r.key) + bytes(Frame(0x1, "hi")); },
         Fails::Read, make_error_code(Errc::TextFrame), "websocket text frame on a binary connection"},
        {"fragmented ping", [&](const Request& r) { return SwitchingProtocols(r.key) + bytes(Frame(0x9, "p", false)); },
         Fails::Read, make_error_code(Errc::ProtocolViolation), "websocket protocol violation"},
        {"control frame too long",
         [&](const Request& r) { return SwitchingProtocols(r.key) + bytes(Frame(0x9, std::string(126, 'p'))); },
         Fails::Read, make_error_code(Errc::ProtocolViolation), "websocket protocol violation"},
        {"masked server frame",
         [&](const Request& r) { return SwitchingProtocols(r.key) + bytes(Frame(0x2, "x", true, true)); }, Fails::Read,
         make_error_code(Errc::ProtocolViolation), "websocket protocol violation"},
        {"unknown opcode", [&](const Request& r) { return SwitchingProtocols(r.key) + bytes(Frame(0x3, "x")); },
         Fails::Read, make_error_code(Errc::ProtocolViolation), "websocket protocol violation"},
        {"continuation without a start",
         [&](const Request& r) { return SwitchingProtocols(r.key) + bytes(Frame(0x0, "x")); }, Fails::Read,
         make_error_code(Errc::ProtocolViolation), "websocket protocol violation"},
        {"never finishes the upgrade", nullptr, Fails::Dial, make_error_code(p2p::Errc::Timeout),
         "websocket dial timed out"},
        {"half an answer", [](const Request&) { return std::string("HTTP/1.1 101 Switching"); }, Fails::Dial,
         make_error_code(p2p::Errc::Timeout), "websocket dial timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Acceptor acceptor = listen(io);
        Script script = [&](Socket& s, asio::streambuf&, const Request& r) -> Task<void> {
            if (c.answer) co_await writeBytes(s, c.answer(r));
        };
        std::optional<Error> failure;
        auto client = [&]() -> Task<void> {
            // Short limits only where a row waits for one; the others keep a wide margin, so a
            // slow machine cannot turn their error into a timeout.
            const bool waitsInDial = c.fails == Fails::Dial && c.code == make_error_code(p2p::Errc::Timeout);
            DialOptions options;
            options.timeout = waitsInDial ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000);
            options.idleTimeout = c.holdOpen ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000);
            auto conn = co_await Dial(addrOf(acceptor, "/ws"), options);
            if (!conn) {
                EXPECT_EQ(c.fails, Fails::Dial) << conn.error().Message();
                failure = conn.error();
                co_return;
            }
            EXPECT_EQ(c.fails, Fails::Read);
            auto [got, end] = co_await readAll(**conn, 4096);
            // Parts of a message may arrive before its length crosses the limit.
            EXPECT_LE(got.size(), MaxMessageSize);
            failure = end;
            // A failed stream stays failed and has torn its connection down (the server's drain ends).
            std::uint8_t b = 0;
            auto again = co_await (*conn)->Write(std::span(&b, 1));
            EXPECT_FALSE(again);
        };
        RunTask(io, [&]() -> Task<void> { co_await (serveOnce(acceptor, script, nullptr, c.holdOpen) && client()); }());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->Code(), c.code) << failure->Message();
        EXPECT_NE(failure->Message().find(c.text), std::string::npos) << failure->Message();
    }
}

// A cancelled attempt (another address won, the host closes) ends at once in every step, the
// HTTP upgrade and the TLS handshake included, long before its own time limit.
TEST(WebSocketDial, CancelEndsAStalledAttemptAtOnce)
{
    struct Case
    {
        std::string_view name, suffix;
        bool readsRequest;  // the server takes the HTTP request, then says nothing
    };
    const Case cases[] = {
        {"tcp connected, upgrade unanswered", "/ws", true},
        {"tls handshake unanswered", "/tls/ws", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Acceptor acceptor = listen(io);
        auto server = [&]() -> Task<void> {
            auto [ec, socket] = co_await acceptor.async_accept(UseTuple);
            if (ec) co_return;
            if (c.readsRequest) {
                asio::streambuf buf;
                if (!co_await ReadRequest(socket, buf)) co_return;
            }
            co_await hold(socket);
        };
        DialOptions options;
        options.timeout = std::chrono::seconds(60);
        const auto start = Clock::now();
        auto client = [&]() -> Task<void> {
            auto conn = co_await WithTimeout(Dial(addrOf(acceptor, c.suffix), options), std::chrono::milliseconds(200),
                                             "attempt");
            EXPECT_FALSE(conn);
            if (!conn) {
                EXPECT_EQ(conn.error().Message(), "attempt timed out");
            }
        };
        RunTask(io, [&]() -> Task<void> { co_await (server() && client()); }());
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    }
}

// Nothing listening, an unsupported address, a name that does not resolve.
TEST(WebSocketDial, UnreachableAndInvalid)
{
    asio::io_context io;
    std::uint16_t freePort = 0;
    {
        Acceptor a = listen(io);
        freePort = a.local_endpoint().port();
    }
    struct Case
    {
        std::string_view name;
        std::string addr;
        std::error_code code;
        std::string_view text;
    };
    const Case cases[] = {
        {"refused", Sprintf("/ip4/127.0.0.1/tcp/%d/ws", freePort),
         std::error_code(ECONNREFUSED, std::system_category()), "tcp connect: "},
        {"not websocket", "/ip4/127.0.0.1/tcp/1", make_error_code(p2p::Errc::InvalidArgument),
         "not a WebSocket address"},
        {"unresolvable name", "/dns4/name.invalid/tcp/1/ws", make_error_code(p2p::Errc::InvalidArgument),
         "resolving name.invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Multiaddr::Parse(c.addr);
        ASSERT_TRUE(m);
        auto conn = RunTask(io, Dial(*m));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().Code(), c.code) << conn.error().Message();
        EXPECT_NE(conn.error().Message().find(c.text), std::string::npos) << conn.error().Message();
    }
}

}  // namespace
}  // namespace p2p::ws
