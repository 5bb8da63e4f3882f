// Ping over an in-memory pipe: rounds on one stream, a wrong echo, early ends and broken
// connections.
#include "p2p/protocol/ping/ping.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/pipe.hpp"

namespace p2p::ping {
namespace {

using testing_support::MakePipe;
using testing_support::RunTask;

// Plays both ends of a ping stream as two coroutines on one io_context, with Ping on the dialer's
// end of a pipe and Serve or a scripted answer on the other. The two are joined with &&, which
// waits for both; an error comes back as a Result and not as an exception, so it does not cancel
// the other side. Both sides therefore have to end by themselves, and closing a write half is what
// ends the partner's read. RunTask drives the context until the joined task returns.
TEST(Ping, RoundsOnOneStreamThenClose)
{
    asio::io_context io;
    auto pipe = MakePipe(io.get_executor());
    auto dialer = pipe.first, listener = pipe.second;
    // The coroutine reaches its captures through this closure, so the lambda is a named local that
    // outlives the RunTask call.
    auto run = [&]() -> Task<std::pair<Result<void>, std::vector<Result<Clock::duration>>>> {
        using namespace asio::experimental::awaitable_operators;
        auto client = [&]() -> Task<Result<std::vector<Result<Clock::duration>>>> {
            std::vector<Result<Clock::duration>> rtts;
            for (int i = 0; i < 3; ++i) rtts.push_back(co_await Ping(dialer));
            // Serve keeps reading payloads, so without this close it would wait for a fourth one
            // and the join would not finish. An end between payloads counts as success for Serve.
            auto closed = co_await dialer->CloseWrite();
            if (!closed) co_return closed.error();
            // The listener finishes by closing its side: we read EOF.
            std::uint8_t byte = 0;
            // Room for one byte is enough: a stray byte after the third echo would make this read
            // succeed and fail the test.
            auto end = co_await dialer->ReadSome({&byte, 1});
            EXPECT_FALSE(end);
            if (!end) {
                EXPECT_EQ(end.error(), make_error_code(StreamErrc::Eof));
            }
            co_return rtts;
        };
        auto [served, rtts] = co_await (Serve(listener) && client());
        co_return std::pair{std::move(served), std::move(*rtts)};
    };
    auto [served, rtts] = RunTask(io, run());
    EXPECT_TRUE(served) << served.error().Message();
    // Checked before the loop, since an empty list would pass it without a single round looked at.
    ASSERT_EQ(rtts.size(), 3u);
    for (const auto& rtt : rtts) {
        ASSERT_TRUE(rtt) << rtt.error().Message();
        EXPECT_GE(*rtt, Clock::duration::zero());
        EXPECT_LT(*rtt, RoundTimeout);
    }
}

// A listener that answers with the given bytes instead of the echo, then closes.
Task<Result<void>> answerWith(ByteStreamPtr stream, std::vector<std::uint8_t> answer)
{
    // The payload is read in full before the answer goes out, so the exchange fails on the answer
    // and not on a half-sent payload.
    std::array<std::uint8_t, PayloadSize> buf{};
    auto read = co_await ReadFull(*stream, buf);
    if (!read) co_return read;
    if (!answer.empty()) {
        auto w = co_await stream->Write(answer);
        if (!w) co_return w;
    }
    // The close turns a missing byte into Eof: after PayloadSize - 1 bytes the dialer's read meets
    // the end instead of waiting for the last one.
    co_return co_await stream->CloseWrite();
}

TEST(Ping, DialerRejectsBadEchoes)
{
    struct Case
    {
        std::string_view name;
        std::vector<std::uint8_t> answer;
        std::error_code want;
    };
    // The first answer has the full length, so it takes a comparison of the contents to refuse it.
    // The other two are too short to compare and fail in the read.
    const Case cases[] = {
        {"different bytes", std::vector<std::uint8_t>(PayloadSize, 0), make_error_code(PingErrc::Mismatch)},
        {"short echo", std::vector<std::uint8_t>(PayloadSize - 1, 0), make_error_code(StreamErrc::Eof)},
        {"no echo", {}, make_error_code(StreamErrc::Eof)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pipe = MakePipe(io.get_executor());
        auto dialer = pipe.first, listener = pipe.second;
        auto run = [&]() -> Task<Result<Clock::duration>> {
            using namespace asio::experimental::awaitable_operators;
            auto [answered, rtt] = co_await (answerWith(listener, c.answer) && Ping(dialer));
            co_return rtt;
        };
        auto rtt = RunTask(io, run());
        ASSERT_FALSE(rtt);
        EXPECT_EQ(rtt.error(), c.want) << rtt.error().Message();
    }
}

TEST(Ping, ListenerEndsOnCutPayload)
{
    asio::io_context io;
    auto pipe = MakePipe(io.get_executor());
    auto dialer = pipe.first, listener = pipe.second;
    // Half a payload leaves Serve in the middle of a read when the close comes. That is an error,
    // unlike the close between payloads in RoundsOnOneStreamThenClose.
    const std::vector<std::uint8_t> part(PayloadSize / 2, 7);
    auto run = [&]() -> Task<Result<void>> {
        using namespace asio::experimental::awaitable_operators;
        auto cut = [&]() -> Task<Result<void>> {
            auto w = co_await dialer->Write(part);
            if (!w) co_return w;
            co_return co_await dialer->CloseWrite();
        };
        auto [written, served] = co_await (cut() && Serve(listener));
        co_return served;
    };
    auto served = RunTask(io, run());
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), make_error_code(StreamErrc::Eof));
}

TEST(Ping, BrokenConnectionAtEveryStep)
{
    const Error broken(make_error_code(StreamErrc::Reset));
    // There is no end condition: failAt grows by one until a run gets through on both sides.
    for (std::size_t failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        asio::io_context io;
        auto pipe = MakePipe(io.get_executor());
        auto a = pipe.first, b = pipe.second;
        auto dialer = std::make_shared<testing_support::FailingStream>(a, failAt, broken);
        auto listener = std::make_shared<testing_support::FailingStream>(b, failAt, broken);
        auto run = [&]() -> Task<std::pair<Result<void>, Result<Clock::duration>>> {
            using namespace asio::experimental::awaitable_operators;
            auto client = [&]() -> Task<Result<Clock::duration>> {
                auto rtt = co_await Ping(dialer);
                if (!rtt) co_return rtt;
                auto closed = co_await dialer->CloseWrite();
                if (!closed) co_return closed.error();
                co_return rtt;
            };
            auto [served, rtt] = co_await (Serve(listener) && client());
            co_return std::pair{std::move(served), std::move(rtt)};
        };
        auto [served, rtt] = RunTask(io, run());
        if (served && rtt) break;
        const auto& error = !rtt ? rtt.error() : served.error();
        // Both ends carry a failing wrapper, so a side may report the injected Reset or the end of
        // a stream its partner gave up. When both fail, the dialer's error is the one looked at.
        EXPECT_TRUE(error == make_error_code(StreamErrc::Reset) || error == make_error_code(StreamErrc::Eof))
            << error.Message();
        ASSERT_LT(failAt, 100u);
    }
}

}  // namespace
}  // namespace p2p::ping
