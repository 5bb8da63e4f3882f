// Tests of the yamux session adapter: two sessions talk over an in-memory pipe.
#include "p2p/muxer/yamux/session.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/pipe.hpp"
#include "tests/support/streamText.hpp"

namespace p2p::yamux {
namespace {

using namespace std::chrono_literals;
using testing_support::AsBytes;
using testing_support::MakePipe;
using testing_support::ReadText;
using testing_support::RunTask;

Task<Error> readError(ByteStream& s)
{
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
        auto n = co_await s.ReadSome(buf);
        if (!n) co_return n.error();
    }
}

struct Fixture
{
    asio::io_context io;
    std::shared_ptr<Session> client, server;

    Fixture()
    {
        auto [a, b] = MakePipe(io.get_executor());
        client = Session::Start(a, Role::Client, io.get_executor());
        server = Session::Start(b, Role::Server, io.get_executor());
    }

    // Runs the scenario, then closes both sessions and checks that their tasks end.
    void Run(std::function<Task<void>()> scenario)
    {
        RunTask(io, [&]() -> Task<void> {
            co_await scenario();
            client->Close();
            server->Close();
            auto c = co_await client->Wait(5s);
            auto s = co_await server->Wait(5s);
            EXPECT_TRUE(c) << "client tasks still running";
            EXPECT_TRUE(s) << "server tasks still running";
        }());
    }
};

TEST(Session, OpenAcceptDataBothWaysAndHalfClose)
{
    Fixture f;
    f.Run([&]() -> Task<void> {
        auto out = co_await f.client->OpenStream();
        EXPECT_TRUE(out);
        if (!out) co_return;
        // Data may follow the SYN at once, before the peer accepted.
        EXPECT_TRUE(co_await (*out)->Write(AsBytes("ping")));
        auto in = co_await f.server->AcceptStream();
        EXPECT_TRUE(in);
        if (!in) co_return;
        EXPECT_EQ(static_cast<Stream&>(**in).Id(), 1u);
        EXPECT_EQ(*co_await ReadText(**in, 4), "ping");
        EXPECT_TRUE(co_await (*in)->Write(AsBytes("pong")));
        EXPECT_EQ(*co_await ReadText(**out, 4), "pong");

        // Half-close: the peer reads EOF but can still answer.
        EXPECT_TRUE(co_await (*out)->CloseWrite());
        auto eof = co_await readError(**in);
        EXPECT_EQ(eof, make_error_code(StreamErrc::Eof));
        EXPECT_EQ(eof.Message(), "EOF");
        EXPECT_TRUE(co_await (*in)->Write(AsBytes("late")));
        EXPECT_TRUE(co_await (*in)->CloseWrite());
        EXPECT_EQ(*co_await ReadText(**out, 4), "late");
        EXPECT_EQ(co_await readError(**out), make_error_code(StreamErrc::Eof));
    });
}

TEST(Session, ResetReachesThePeer)
{
    Fixture f;
    f.Run([&]() -> Task<void> {
        auto out = co_await f.client->OpenStream();
        EXPECT_TRUE(co_await (*out)->Write(AsBytes("x")));
        auto in = co_await f.server->AcceptStream();
        (*out)->Reset();
        auto err = co_await readError(**in);
        EXPECT_EQ(err.Message(), "stream reset");
        EXPECT_FALSE(co_await (*in)->Write(AsBytes("y")));
        EXPECT_EQ((co_await readError(**out)).Message(), "stream reset");
    });
}

TEST(Session, GoAwayRefusesNewStreamsButKeepsOldOnes)
{
    Fixture f;
    f.Run([&]() -> Task<void> {
        auto out = co_await f.client->OpenStream();
        EXPECT_TRUE(co_await (*out)->Write(AsBytes("a")));
        auto in = co_await f.server->AcceptStream();
        EXPECT_EQ(*co_await ReadText(**in, 1), "a");
        f.server->GoAway();
        // The GoAway reaches the client with the next round trip.
        EXPECT_TRUE(co_await (*in)->Write(AsBytes("b")));
        EXPECT_EQ(*co_await ReadText(**out, 1), "b");
        auto refused = co_await f.client->OpenStream();
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error(), make_error_code(Errc::GoAway));
        }
        EXPECT_TRUE(co_await (*out)->Write(AsBytes("c")));
        EXPECT_EQ(*co_await ReadText(**in, 1), "c");
    });
}

TEST(Session, LargeTransfersPassTheWindowAndGrowIt)
{
    Fixture f;
    f.Run([&]() -> Task<void> {
        // 4 MiB each way, more than ten initial windows; both directions at once.
        const std::size_t size = 4 * 1024 * 1024;
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
        auto out = co_await f.client->OpenStream();
        EXPECT_TRUE(co_await (*out)->Write(AsBytes("s")));
        auto in = co_await f.server->AcceptStream();
        EXPECT_EQ(*co_await ReadText(**in, 1), "s");
        using namespace asio::experimental::awaitable_operators;
        auto writer = [&](ByteStreamPtr s) -> Task<Result<void>> { co_return co_await s->Write(AsBytes(payload)); };
        auto reader = [&](ByteStreamPtr s) -> Task<Result<std::string>> { co_return co_await ReadText(*s, size); };
        auto [w1, w2, r1, r2] = co_await (writer(*out) && writer(*in) && reader(*in) && reader(*out));
        EXPECT_TRUE(w1 && w2);
        EXPECT_TRUE(r1 && *r1 == payload);
        EXPECT_TRUE(r2 && *r2 == payload);
        EXPECT_TRUE(f.client->Rtt().has_value()) << "the start-up ping measured a round trip";
    });
}

TEST(Session, SmallWriteIsNotStuckBehindALargeOne)
{
    Fixture f;
    f.Run([&]() -> Task<void> {
        auto big = co_await f.client->OpenStream();
        auto small = co_await f.client->OpenStream();
        EXPECT_TRUE(co_await (*big)->Write(AsBytes("b")));
        EXPECT_TRUE(co_await (*small)->Write(AsBytes("s")));
        auto bigIn = co_await f.server->AcceptStream();
        auto smallIn = co_await f.server->AcceptStream();
        EXPECT_EQ(*co_await ReadText(**bigIn, 1), "b");
        EXPECT_EQ(*co_await ReadText(**smallIn, 1), "s");
        // The big stream's reader never reads: its writer fills the window and waits.
        const std::string large(InitialWindow * 2, 'L');
        bool bigDone = false;
        TaskGroup group(f.io.get_executor());
        (void)Spawn(
            f.io.get_executor(),
            [](ByteStreamPtr s, const std::string& data, bool& done) -> Task<void> {
                (void)co_await s->Write(AsBytes(data));
                done = true;
            }(*big, large, bigDone),
            group);
        EXPECT_TRUE(co_await (*small)->Write(AsBytes("quick")));
        EXPECT_EQ(*co_await ReadText(**smallIn, 5), "quick");
        EXPECT_FALSE(bigDone);
        // Resetting the stream ends the blocked writer (it refers to this frame's locals).
        (*big)->Reset();
        EXPECT_TRUE(co_await group.Wait(5s));
        EXPECT_TRUE(bigDone);
    });
}

// Raw frames from a peer that is not a yamux session.
std::vector<std::uint8_t> rawFrame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                   std::size_t payload = 0)
{
    const auto h = EncodeHeader({type, flags, id, length});
    std::vector<std::uint8_t> out(h.begin(), h.end());
    out.resize(out.size() + payload, 'x');
    return out;
}

// What the peer read from us: the streams reset before any GoAway, the GoAway code if one came,
// and how the connection ended.
struct PeerView
{
    std::vector<std::uint32_t> resets;
    std::optional<std::uint32_t> goAway;
    int pings = 0;  // our pings, not answers
    Error end;
};

Task<PeerView> peerReadsToTheEnd(ByteStreamPtr conn)
{
    PeerView view;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = co_await conn->ReadSome(buf);
        if (!n) {
            view.end = n.error();
            break;
        }
        in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    for (std::size_t pos = 0; pos + HeaderSize <= in.size();) {
        auto h = DecodeHeader(std::span(in).subspan(pos));
        if (!h) break;
        if (h->type == FrameType::GoAway) view.goAway = h->length;
        if (h->type == FrameType::Ping && (h->flags & flag::Syn)) ++view.pings;
        if ((h->flags & flag::Rst) && !view.goAway) view.resets.push_back(h->streamId);
        pos += HeaderSize + (h->type == FrameType::Data ? h->length : 0);
    }
    co_return view;
}

TEST(Session, HostilePeerEndsTheSessionAndTheConnection)
{
    // The peer opens stream 1, then breaks one bound. The session must end with that bound's
    // error, its stream must read "stream reset", the peer must be told why when it reads, and
    // the connection must close so the peer's reads end.
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> frames;
        Errc error;
        bool peerReads;  // false: the peer stops reading, so it need not see the GoAway
    };
    std::vector<std::uint8_t> pings;
    for (int i = 0; i < 200000; ++i) {
        auto f = rawFrame(FrameType::Ping, flag::Syn, 0, static_cast<std::uint32_t>(i));
        pings.insert(pings.end(), f.begin(), f.end());
    }
    const Case cases[] = {
        {"data frame larger than the window", rawFrame(FrameType::Data, 0, 1, InitialWindow + 1, InitialWindow + 1),
         Errc::WindowExceeded, true},
        {"window update overflowing the send window", rawFrame(FrameType::WindowUpdate, 0, 1, 0xffffffffu),
         Errc::WindowOverflow, true},
        {"pings from a peer that never reads the answers", pings, Errc::SendQueueFull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [peer, ours] = MakePipe(io.get_executor());
        auto session = Session::Start(ours, Role::Server, io.get_executor());
        Error streamEnd;
        PeerView view;
        RunTask(io, [&, &peer = peer]() -> Task<void> {
            auto open = rawFrame(FrameType::Data, flag::Syn, 1, 5, 5);
            EXPECT_TRUE(co_await peer->Write(open));
            auto stream = co_await session->AcceptStream();
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            EXPECT_TRUE(co_await ReadText(**stream, 5));
            // The peer's writes may fail once we close the connection under them.
            (void)co_await peer->Write(c.frames);
            streamEnd = co_await readError(**stream);
            view = co_await peerReadsToTheEnd(peer);
            EXPECT_TRUE(co_await session->Wait(5s)) << "session tasks still running";
        }());
        EXPECT_EQ(streamEnd.Message(), "stream reset");
        EXPECT_TRUE(session->Closed());
        ASSERT_TRUE(session->CloseReason());
        EXPECT_EQ(*session->CloseReason(), make_error_code(c.error)) << session->CloseReason()->Message();
        EXPECT_TRUE(view.end == make_error_code(StreamErrc::Eof) || view.end == make_error_code(StreamErrc::Reset))
            << view.end.Message();
        if (c.peerReads) {
            ASSERT_TRUE(view.goAway);
            EXPECT_EQ(*view.goAway, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
        }
    }
}

TEST(Session, KeepAliveEndsAPeerThatNeverAnswers)
{
    // The session pings at once and drops a peer that reads but does not answer within the
    // timeout; the ping and the close each start the writer of a session that had gone idle.
    asio::io_context io;
    auto [peer, ours] = MakePipe(io.get_executor());
    const auto started = Clock::now();
    auto session = Session::Start(ours, Role::Client, io.get_executor());
    PeerView view;
    RunTask(io, [&, &peer = peer]() -> Task<void> {
        view = co_await peerReadsToTheEnd(peer);
        EXPECT_TRUE(co_await session->Wait(5s));
    }());
    EXPECT_GE(Clock::now() - started, KeepAliveTimeout);
    EXPECT_EQ(view.pings, 1);
    ASSERT_TRUE(session->CloseReason());
    EXPECT_EQ(*session->CloseReason(), make_error_code(Errc::KeepAliveTimeout)) << session->CloseReason()->Message();
}

TEST(Session, CloseResetsEveryStreamAtThePeer)
{
    // A peer may take a connection that ends after a normal GoAway for a clean end of its
    // streams; closing must tell it that every open stream was cut off.
    asio::io_context io;
    auto [peer, ours] = MakePipe(io.get_executor());
    auto session = Session::Start(ours, Role::Server, io.get_executor());
    PeerView view;
    RunTask(io, [&, &peer = peer]() -> Task<void> {
        auto open = rawFrame(FrameType::WindowUpdate, flag::Syn, 1, 0);
        auto halfClosed = rawFrame(FrameType::Data, flag::Syn | flag::Fin, 3, 2, 2);
        open.insert(open.end(), halfClosed.begin(), halfClosed.end());
        EXPECT_TRUE(co_await peer->Write(open));
        auto a = co_await session->AcceptStream();
        auto b = co_await session->AcceptStream();
        EXPECT_TRUE(a && b);
        auto opened = co_await session->OpenStream();
        EXPECT_TRUE(opened);
        session->Close();
        view = co_await peerReadsToTheEnd(peer);
        EXPECT_TRUE(co_await session->Wait(5s));
    }());
    std::sort(view.resets.begin(), view.resets.end());
    EXPECT_EQ(view.resets, (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_TRUE(view.goAway);
    EXPECT_EQ(*view.goAway, static_cast<std::uint32_t>(GoAwayCode::Normal));
}

TEST(Session, CloseEndsEveryStreamWithStreamReset)
{
    for (bool closeServer : {false, true}) {
        SCOPED_TRACE(closeServer ? "server closes" : "client closes");
        Fixture f;
        f.Run([&]() -> Task<void> {
            auto out = co_await f.client->OpenStream();
            EXPECT_TRUE(co_await (*out)->Write(AsBytes("hello")));
            auto in = co_await f.server->AcceptStream();
            EXPECT_EQ(*co_await ReadText(**in, 5), "hello");
            auto& closer = closeServer ? f.server : f.client;
            closer->Close();
            // Both the closing side's and the peer's readers end with "stream reset".
            for (auto* s : {&**out, &**in}) {
                auto err = co_await readError(*s);
                EXPECT_EQ(err.Message(), "stream reset");
            }
            auto accepted = co_await (closeServer ? f.server : f.client)->AcceptStream();
            EXPECT_FALSE(accepted);
            auto opened = co_await f.client->OpenStream();
            EXPECT_FALSE(opened);
        });
    }
}

TEST(Session, BrokenConnectionResetsStreams)
{
    // The client's connection fails at its N-th operation while the peers run echo round trips.
    // Every N short of success must end the client's stream with "stream reset" and leave no
    // task running on either side.
    constexpr int roundTrips = 5;
    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 50u);
        asio::io_context io;
        auto [a, b] = MakePipe(io.get_executor());
        auto failing =
            std::make_shared<testing_support::FailingStream>(a, n, Error(make_error_code(StreamErrc::Reset)));
        auto client = Session::Start(failing, Role::Client, io.get_executor());
        auto server = Session::Start(b, Role::Server, io.get_executor());
        TaskGroup echo(io.get_executor());
        (void)Spawn(
            io.get_executor(),
            [](std::shared_ptr<Session> s) -> Task<void> {
                auto in = co_await s->AcceptStream();
                if (!in) co_return;
                std::array<std::uint8_t, 64> buf{};
                for (;;) {
                    auto got = co_await (*in)->ReadSome(buf);
                    if (!got || !co_await (*in)->Write(std::span(buf).first(*got))) co_return;
                }
            }(server),
            echo);
        bool completed = false;
        RunTask(io, [&]() -> Task<void> {
            auto out = co_await client->OpenStream();
            Error error;
            for (int i = 0; out && i < roundTrips; ++i) {
                if (auto w = co_await (*out)->Write(AsBytes("data")); !w) {
                    error = w.error();
                    break;
                }
                auto r = co_await ReadText(**out, 4);
                if (!r) {
                    error = r.error();
                    break;
                }
                completed = i == roundTrips - 1;
            }
            if (out && !completed) {
                EXPECT_EQ(error.Message(), "stream reset");
            }
            client->Close();
            server->Close();
            EXPECT_TRUE(co_await client->Wait(5s));
            EXPECT_TRUE(co_await server->Wait(5s));
            EXPECT_TRUE(co_await echo.Wait(5s));
        }());
        if (completed) break;
    }
}

}  // namespace
}  // namespace p2p::yamux
