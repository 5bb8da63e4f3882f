// Answering a relay's CONNECT on a stop stream, against a scripted relay: the circuit and its
// limit on a good CONNECT, and for hostile messages the status answered and the reset.
#include "p2p/protocol/relay/stop.hpp"

#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/protocol/relay/error.hpp"
#include "tests/support/pipe.hpp"
#include "wire.hpp"

namespace p2p::relay {
namespace {

using namespace test;
using testing_support::MakePipe;
using testing_support::RunTask;

// Hands ServeStop a scripted message from the relay's end of a pipe and compares what it returns
// with what the relay receives. serveFrom runs both sides to their end; after an acceptance it
// writes to the stream, so that the log shows the OK answer followed directly by the connection's
// bytes. After a refusal the log must hold the error status or nothing, depending on whether a
// message could be judged at all. The short timeout bounds the scripts that go silent.
constexpr auto ShortTimeout = std::chrono::milliseconds(200);

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Serves as the expected answer and also as hostile input, when the relay sends a STATUS where a
// CONNECT belongs. Stop messages carry the status in field 4, not in 5 as hop messages do.
Bytes stopStatus(std::uint32_t status) { return Framed(Cat({VarintField(1, 1), VarintField(4, status)})); }

// A complete field 2, key and length included, so it can be placed next to the type in any
// message.
const Bytes InitiatorPeer = BytesField(2, BytesField(1, InitiatorIdBytes));

struct Outcome
{
    // What ServeStop returned, kept with its stream; the io_context therefore has to be declared
    // before the outcome.
    Result<StopAccepted> accepted;
    PeerLog relay;
};

// A relay hands us a circuit by sending `script`. On acceptance we send "hello" and close. The
// accepted stream lives on `io`, which must outlive the outcome.
Outcome serveFrom(asio::io_context& io, Bytes script, bool closeAfter, Clock::duration timeout = StopTimeout)
{
    auto [target, relay] = MakePipe(io.get_executor());
    auto serve = [&, target = target]() -> Task<Result<StopAccepted>> {
        // By the time this returns with success the OK is expected to be written, so "hello" can
        // follow at once.
        auto accepted = co_await ServeStop(target, timeout);
        if (accepted) {
            const std::string hello = "hello";
            (void)co_await accepted->stream->Write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
            (void)co_await accepted->stream->CloseWrite();
        }
        // The result goes back after the write half is closed: initiator and limit can still be
        // read, but nothing more can be sent on the stream.
        co_return accepted;
    };
    auto run = [&, relay = relay]() -> Task<Outcome> {
        using namespace asio::experimental::awaitable_operators;
        // ScriptedPeer reads until the stream ends, so ServeStop has to end the stream itself when
        // it refuses, or the join would not complete.
        auto [accepted, log] = co_await (serve() && ScriptedPeer(relay, script, closeAfter));
        co_return Outcome{std::move(accepted), std::move(log)};
    };
    return RunTask(io, run());
}

TEST(RelayStop, AcceptsConnect)
{
    struct Case
    {
        std::string_view name;
        Bytes connect;
        std::optional<Limit> limit;
    };
    // The limit sits in field 3 here. The initiator's addresses are accepted, but the checks below
    // expect nothing of them in the result beyond the ID.
    const Case cases[] = {
        {"unlimited", Framed(Cat({VarintField(1, 0), InitiatorPeer})), std::nullopt},
        {"limited",
         Framed(Cat(
             {VarintField(1, 0), InitiatorPeer, BytesField(3, Cat({VarintField(1, 120), VarintField(2, 131072)}))})),
         Limit{120, 131072}},
        {"with the initiator's addresses",
         Framed(Cat({VarintField(1, 0),
                     BytesField(2, Cat({BytesField(1, InitiatorIdBytes),
                                        BytesField(2, Multiaddr::Parse("/ip4/127.0.0.1/tcp/1")->Bytes())}))})),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // The relay closes its write half right after the CONNECT. The other direction stays open,
        // so the answer and "hello" must still get through.
        auto out = serveFrom(io, c.connect, true);
        ASSERT_TRUE(out.accepted) << out.accepted.error().Message();
        EXPECT_EQ(out.accepted->initiator, Initiator());
        EXPECT_EQ(out.accepted->limit, c.limit);
        // OK, then the connection's own bytes on the same stream.
        EXPECT_EQ(out.relay.received, Cat({stopStatus(100), text("hello")}));
        EXPECT_EQ(out.relay.end, make_error_code(StreamErrc::Eof));
    }
}

TEST(RelayStop, HostileMessages)
{
    // A bare length prefix: the refusal has to come from the number alone, as no body follows and
    // the relay does not close.
    Bytes tooLong;
    AppendVarint(tooLong, MaxMessageLength + 1);
    // 400 answers a message that cannot be accepted as valid, 401 a readable one of the wrong
    // type.
    const Bytes malformed = stopStatus(400), unexpected = stopStatus(401), none = {};
    struct Case
    {
        std::string_view name;
        Bytes script;
        bool closeAfter;
        // Empty where no whole message arrived: after an early end or a timeout the stream is
        // dropped without a status.
        Bytes answer;  // what we send before resetting
        std::error_code error;
    };
    // The local error can say more than the wire does: a message over the bound is TooLarge here
    // but answered with 400. The bytes 2c 08 00 announce 44 bytes and deliver two, so the outcome
    // depends on whether the relay then closes (Eof) or stays silent (Timeout).
    const Case cases[] = {
        {"STATUS instead of CONNECT", stopStatus(100), false, unexpected,
         make_error_code(RelayErrc::UnexpectedMessage)},
        {"STATUS with a peer instead of CONNECT", Framed(Cat({VarintField(1, 1), InitiatorPeer})), false, unexpected,
         make_error_code(RelayErrc::UnexpectedMessage)},
        {"CONNECT without a peer", Framed(VarintField(1, 0)), false, malformed, make_error_code(RelayErrc::Malformed)},
        {"a peer without ID", Framed(Cat({VarintField(1, 0), BytesField(2, {})})), false, malformed,
         make_error_code(RelayErrc::Malformed)},
        {"an empty peer ID", Framed(Cat({VarintField(1, 0), BytesField(2, BytesField(1, {}))})), false, malformed,
         make_error_code(RelayErrc::Malformed)},
        {"a garbage peer ID", Framed(Cat({VarintField(1, 0), BytesField(2, BytesField(1, text("not a peer")))})), false,
         malformed, make_error_code(RelayErrc::Malformed)},
        {"an unknown type", Framed(Cat({VarintField(1, 9), InitiatorPeer})), false, malformed,
         make_error_code(RelayErrc::Malformed)},
        {"no type", Framed(InitiatorPeer), false, malformed, make_error_code(RelayErrc::Malformed)},
        {"garbage", Framed({0xff, 0xff, 0xff}), false, malformed, make_error_code(RelayErrc::Malformed)},
        {"a length prefix that is not minimal", {0x84, 0x00}, false, malformed, make_error_code(RelayErrc::Malformed)},
        {"over the length bound", tooLong, false, malformed, make_error_code(RelayErrc::TooLarge)},
        {"closed before a message", {}, true, none, make_error_code(StreamErrc::Eof)},
        {"closed inside the message", {0x2c, 0x08, 0x00}, true, none, make_error_code(StreamErrc::Eof)},
        {"a message that never completes", {0x2c, 0x08, 0x00}, false, none, make_error_code(Errc::Timeout)},
        {"nothing at all", {}, false, none, make_error_code(Errc::Timeout)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // With ShortTimeout the two silent scripts cost 200 ms each instead of the full
        // StopTimeout.
        auto out = serveFrom(io, c.script, c.closeAfter, ShortTimeout);
        ASSERT_FALSE(out.accepted);
        EXPECT_EQ(out.accepted.error(), c.error) << out.accepted.error().Message();
        // The answer and nothing more: the stream ends right after it.
        EXPECT_EQ(out.relay.received, c.answer);
    }
}

// Wraps the target's end, so the failure can strike while the CONNECT is read, while the OK is
// written or at another step between. An acceptance must not be reported if the answer could not
// be sent.
TEST(RelayStop, BrokenStreamAtEveryStep)
{
    const Error broken(make_error_code(StreamErrc::Reset));
    const Bytes connect = Framed(Cat({VarintField(1, 0), InitiatorPeer}));
    for (std::size_t failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        asio::io_context io;
        auto [target, relay] = MakePipe(io.get_executor());
        auto failing = std::make_shared<testing_support::FailingStream>(target, failAt, broken);
        auto run = [&, relay = relay]() -> Task<Result<StopAccepted>> {
            using namespace asio::experimental::awaitable_operators;
            auto serve = [&]() -> Task<Result<StopAccepted>> {
                // Runs with the default timeout, so an injected error that got lost would not be
                // hidden behind a quick Timeout.
                auto accepted = co_await ServeStop(failing);
                // Ends the relay's read once the exchange got through.
                if (accepted) (void)co_await accepted->stream->CloseWrite();
                co_return accepted;
            };
            auto [accepted, log] = co_await (serve() && ScriptedPeer(relay, connect, true));
            co_return std::move(accepted);
        };
        auto accepted = RunTask(io, run());
        // Acceptance means that failAt lies beyond the last step ServeStop needs; the close after
        // it is not checked.
        if (accepted) break;
        EXPECT_EQ(accepted.error(), make_error_code(StreamErrc::Reset)) << accepted.error().Message();
        // A higher cap than in the hop test, and again just a stop for a loop that would otherwise
        // have no end.
        ASSERT_LT(failAt, 200u);
    }
}

}  // namespace
}  // namespace p2p::relay
