// CONNECT over a hop stream against a scripted relay: the request on the wire, the circuit on
// OK with the target's first bytes intact, each refusal status named, hostile answers.
#include "p2p/protocol/relay/hop.hpp"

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

// Dials a target through Connect on one end of a pipe while ScriptedPeer plays the relay on the
// other, sending canned bytes and logging what it receives. dialThrough runs the two together and
// returns both views, so a test can compare the dialler's result with the bytes the relay saw. On
// success it also uses the circuit in both directions, to show that no byte is lost or added at
// the handover. The short timeout is for scripts that leave the dialler waiting.
constexpr auto ShortTimeout = std::chrono::milliseconds(200);

struct Outcome
{
    // Holds a stream bound to the io_context passed to dialThrough, so the tests declare `io`
    // before the outcome and it is destroyed after it.
    Result<Circuit> circuit;
    Bytes afterAnswer;  // what the dialler read on the circuit: the target's first bytes
    PeerLog relay;
};

// Dials through a relay that answers with `answer` (closing its side after it when told). On a
// circuit the dialler reads `expectAfter` bytes, sends "hello" and closes. The circuit's stream
// lives on `io`, which must outlive the outcome.
Outcome dialThrough(asio::io_context& io, Bytes answer, bool closeAfter, std::size_t expectAfter = 0,
                    Clock::duration timeout = HopTimeout)
{
    auto [dialler, relay] = MakePipe(io.get_executor());
    auto dial = [&, dialler = dialler]() -> Task<std::pair<Result<Circuit>, Bytes>> {
        auto circuit = co_await Connect(dialler, Target(), timeout);
        // Sized up front because ReadFull fills the whole buffer: it waits for exactly expectAfter
        // bytes.
        Bytes after(expectAfter);
        if (circuit) {
            // A failed read leaves an empty result, so a partly filled buffer cannot be taken for
            // the target's bytes.
            if (auto r = co_await ReadFull(*circuit->stream, after); !r) after.clear();
            // A named string keeps the bytes alive in the coroutine frame while the write is
            // suspended.
            const std::string hello = "hello";
            (void)co_await circuit->stream->Write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
            (void)co_await circuit->stream->CloseWrite();
        }
        co_return std::pair{std::move(circuit), std::move(after)};
    };
    auto run = [&, relay = relay]() -> Task<Outcome> {
        using namespace asio::experimental::awaitable_operators;
        // Both sides must finish before there is an outcome. The close in dial() ends the relay's
        // read on success; after a refusal Connect has to end the stream itself, or the join would
        // hang.
        auto [dialled, log] = co_await (dial() && ScriptedPeer(relay, answer, closeAfter));
        co_return Outcome{std::move(dialled.first), std::move(dialled.second), std::move(log)};
    };
    return RunTask(io, run());
}

// Type 1 is CONNECT in a hop message, and field 2 is the peer, whose own field 1 is the ID. The
// target's addresses are not sent.
const Bytes ConnectFrame = Framed(Cat({VarintField(1, 1), BytesField(2, BytesField(1, TargetIdBytes))}));

// Takes a raw number so that tests can send values outside Status, such as 0 and 205. For 100 the
// message is 08 02 28 64, framed as 04 08 02 28 64.
Bytes statusAnswer(std::uint32_t status) { return Framed(Cat({VarintField(1, 2), VarintField(5, status)})); }

// The terminating zero of a literal is left out: "hello" gives five bytes.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RelayHop, CircuitOnOk)
{
    struct Case
    {
        std::string_view name;
        Bytes answer;
        // nullopt stands for an answer without field 4, which is different from a limit of zero.
        std::optional<Limit> limit;
    };
    const Case cases[] = {
        {"unlimited", statusAnswer(100), std::nullopt},
        {"limited",
         Framed(Cat({VarintField(1, 2), BytesField(4, Cat({VarintField(1, 120), VarintField(2, 131072)})),
                     VarintField(5, 100)})),
         Limit{120, 131072}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target's first bytes arrive in the same write as the answer: none may be lost.
        asio::io_context io;
        // 19 is the length of "/multistream/1.0.0\n". If Connect read past the frame and dropped
        // the surplus, this read would come up short.
        auto out = dialThrough(io, Cat({c.answer, text("/multistream/1.0.0\n")}), true, 19);
        ASSERT_TRUE(out.circuit) << out.circuit.error().Message();
        EXPECT_EQ(out.circuit->limit, c.limit);
        EXPECT_EQ(out.afterAnswer, text("/multistream/1.0.0\n"));
        // The relay got exactly the request, then the connection's bytes.
        EXPECT_EQ(out.relay.received, Cat({ConnectFrame, text("hello")}));
        EXPECT_EQ(out.relay.end, make_error_code(StreamErrc::Eof));
    }
}

TEST(RelayHop, RefusalNamesTheStatus)
{
    const Status refusals[] = {Status::ReservationRefused, Status::ResourceLimitExceeded, Status::PermissionDenied,
                               Status::ConnectionFailed,   Status::NoReservation,         Status::MalformedMessage,
                               Status::UnexpectedMessage};
    for (Status status : refusals) {
        SCOPED_TRACE(StatusName(status));
        asio::io_context io;
        // The relay keeps its side open, so the end of the stream has to come from the dialler.
        auto out = dialThrough(io, statusAnswer(static_cast<std::uint32_t>(status)), false);
        ASSERT_FALSE(out.circuit);
        // The status itself becomes the error code, so callers can tell a missing reservation from
        // a failed connection.
        EXPECT_EQ(out.circuit.error(), make_error_code(status));
        EXPECT_NE(out.circuit.error().Message().find(StatusName(status)), std::string::npos)
            << out.circuit.error().Message();
        // The stream was reset: the relay sees it end with nothing after the request.
        EXPECT_EQ(out.relay.received, ConnectFrame);
    }
}

TEST(RelayHop, HostileAnswers)
{
    // Just a length prefix, with no body behind it. The relay stays open, so a dialler that waited
    // for the body would report Timeout instead of TooLarge.
    Bytes tooLong;
    AppendVarint(tooLong, MaxMessageLength + 1);
    struct Case
    {
        std::string_view name;
        Bytes answer;
        bool closeAfter;
        std::error_code error;
    };
    // The bytes 04 08 02 announce four bytes and deliver two, which gives Eof if the relay closes
    // and Timeout if it does not. The prefix 84 00 also means 4, but in two bytes where one would
    // do. For broken content the relay stays open, so the error comes from the bytes and not from
    // a close.
    const Case cases[] = {
        {"CONNECT instead of STATUS", Framed(Cat({VarintField(1, 1), BytesField(2, BytesField(1, InitiatorIdBytes))})),
         false, make_error_code(RelayErrc::UnexpectedMessage)},
        {"RESERVE instead of STATUS", Framed(VarintField(1, 0)), false, make_error_code(RelayErrc::UnexpectedMessage)},
        {"STATUS without a status", Framed(VarintField(1, 2)), false, make_error_code(RelayErrc::Malformed)},
        {"STATUS UNUSED", statusAnswer(0), false, make_error_code(RelayErrc::Malformed)},
        {"a status the protocol does not define", statusAnswer(205), false, make_error_code(RelayErrc::Malformed)},
        {"no type", Framed(VarintField(5, 100)), false, make_error_code(RelayErrc::Malformed)},
        {"garbage", Framed({0xff, 0xff, 0xff}), false, make_error_code(RelayErrc::Malformed)},
        {"a length prefix that is not minimal", {0x84, 0x00}, false, make_error_code(RelayErrc::Malformed)},
        {"over the length bound", tooLong, false, make_error_code(RelayErrc::TooLarge)},
        {"closed without answering", {}, true, make_error_code(StreamErrc::Eof)},
        {"closed inside the answer", {0x04, 0x08, 0x02}, true, make_error_code(StreamErrc::Eof)},
        {"an answer that never completes", {0x04, 0x08, 0x02}, false, make_error_code(Errc::Timeout)},
        {"no answer at all", {}, false, make_error_code(Errc::Timeout)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto out = dialThrough(io, c.answer, c.closeAfter, 0, ShortTimeout);
        ASSERT_FALSE(out.circuit);
        EXPECT_EQ(out.circuit.error(), c.error) << out.circuit.error().Message();
        // Whatever the answer was, nothing more is written after the request.
        EXPECT_EQ(out.relay.received, ConnectFrame);
    }
}

TEST(RelayHop, BrokenStreamAtEveryStep)
{
    const Error broken(make_error_code(StreamErrc::Reset));
    for (std::size_t failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        asio::io_context io;
        auto [dialler, relay] = MakePipe(io.get_executor());
        // The dialler's end alone is wrapped. The relay answers properly, so unlike in the ping
        // test Reset is the one error expected.
        auto failing = std::make_shared<testing_support::FailingStream>(dialler, failAt, broken);
        auto run = [&, relay = relay]() -> Task<Result<Circuit>> {
            using namespace asio::experimental::awaitable_operators;
            auto dial = [&]() -> Task<Result<Circuit>> {
                auto circuit = co_await Connect(failing, Target());
                // Ends the relay's read once the exchange got through.
                if (circuit) (void)co_await circuit->stream->CloseWrite();
                co_return circuit;
            };
            auto [circuit, log] = co_await (dial() && ScriptedPeer(relay, statusAnswer(100), true));
            co_return std::move(circuit);
        };
        auto circuit = RunTask(io, run());
        // The first run with a circuit shows that failAt has passed the last step of the exchange,
        // and the loop is done.
        if (circuit) break;
        EXPECT_EQ(circuit.error(), make_error_code(StreamErrc::Reset)) << circuit.error().Message();
        // Ends the test if the exchange still fails at step 20, where the open loop would
        // otherwise go on.
        ASSERT_LT(failAt, 20u);
    }
}

}  // namespace
}  // namespace p2p::relay
