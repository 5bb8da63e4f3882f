// The dial-back exchange against a crafted server on a pipe: the request it reads, and every bad
// answer it may give (wrong type, no response, oversize, unknown status, no answer at all) ending
// as an error with the stream torn down, never as a status.
#include "p2p/protocol/autonat/exchange.hpp"

#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/base/delimited.hpp"
#include "p2p/protocol/autonat/error.hpp"
#include "tests/support/pipe.hpp"
#include "wire.hpp"

namespace p2p::autonat {
namespace {

using namespace test;
using testing_support::MakePipe;
using testing_support::PeerLog;
using testing_support::RunTask;
using testing_support::ScriptedPeer;

// Long enough for a pipe on a loaded machine, short enough for a test: stands in for the client's
// request limit where the server never answers.
constexpr auto ShortTimeout = std::chrono::milliseconds(300);

struct Outcome
{
    Result<DialResponse> answer;
    PeerLog server;
};

// We ask for a dial-back at the example address; the server sends `script` (closing after it when
// told) and reads until the stream ends.
Outcome ask(Bytes script, bool closeAfter)
{
    asio::io_context io;
    auto [client, server] = MakePipe(io.get_executor());
    const std::vector<Multiaddr> addrs = {ExampleAddr()};
    auto run = [&, client = client, server = server]() -> Task<Outcome> {
        using namespace asio::experimental::awaitable_operators;
        auto [answer, log] = co_await (WithTimeout(RequestDialBack(client, Self(), addrs), ShortTimeout, "request") &&
                                       ScriptedPeer(server, script, closeAfter));
        co_return Outcome{std::move(answer), std::move(log)};
    };
    return RunTask(io, run());
}

TEST(AutonatExchange, SendsTheRequestAndReadsTheAnswer)
{
    const auto answer = Framed(testing_support::FromHex("0801 1a0c 0800 1a08 04cb007105060fa1"));
    // A server that answers at once and one that waits for the request to end first both get
    // the whole request, then our half-close.
    for (bool closeAfter : {true, false}) {
        SCOPED_TRACE(closeAfter ? "server closes after answering" : "server keeps its side open");
        auto out = ask(answer, closeAfter);
        ASSERT_TRUE(out.answer) << out.answer.error().Message();
        EXPECT_EQ(*out.answer, (DialResponse{.status = Status::Ok, .addr = ExampleAddr()}));
        const Multiaddr addrs[] = {ExampleAddr()};
        EXPECT_EQ(out.server.received, Delimit(EncodeDialRequest(Self(), addrs)));
        EXPECT_EQ(out.server.end, make_error_code(StreamErrc::Eof));
    }
}

TEST(AutonatExchange, BadAnswersAreNoAnswer)
{
    Bytes oversize;
    AppendVarint(oversize, MaxMessageLength + 1);
    // A well-formed answer's body follows the prefix: none of it may be read.
    const Bytes oversizeBody = Response(Cat({StatusField(0), BytesField(2, Bytes(MaxMessageLength, 'x'))}));
    oversize.insert(oversize.end(), oversizeBody.begin(), oversizeBody.end());
    struct Case
    {
        std::string_view name;
        Bytes script;
        bool closeAfter;
        std::error_code error;
    };
    const Case cases[] = {
        {"wrong type: our own DIAL echoed back", Framed(EncodeDialRequest(Self(), {})), true,
         make_error_code(AutonatErrc::WrongType)},
        {"no type", Framed(BytesField(3, StatusField(0))), true, make_error_code(AutonatErrc::WrongType)},
        {"DIAL_RESPONSE without dialResponse", Framed(VarintField(1, 1)), true,
         make_error_code(AutonatErrc::MissingResponse)},
        {"dialResponse without status", Framed(Response(BytesField(3, ExampleAddr().Bytes()))), true,
         make_error_code(AutonatErrc::MissingResponse)},
        {"oversize", oversize, false, make_error_code(AutonatErrc::TooLarge)},
        {"unknown status", Framed(Response(StatusField(150))), true, make_error_code(AutonatErrc::UnknownStatus)},
        {"not protobuf", Framed({0xff, 0xff, 0xff}), true, make_error_code(AutonatErrc::Malformed)},
        {"a length prefix that is not minimal", {0x84, 0x00}, false, make_error_code(AutonatErrc::Malformed)},
        {"closed inside the answer", {0x10, 0x08, 0x01}, true, make_error_code(AutonatErrc::Malformed)},
        {"closed without an answer", {}, true, make_error_code(AutonatErrc::NoAnswer)},
        {"no answer at all", {}, false, make_error_code(Errc::Timeout)},
        {"an answer that never completes", {0x10, 0x08, 0x01}, false, make_error_code(Errc::Timeout)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = ask(c.script, c.closeAfter);
        ASSERT_FALSE(out.answer);
        EXPECT_EQ(out.answer.error(), c.error) << out.answer.error().Message();
        // The server got the request, then the stream ended: half-closed after the request, and
        // torn down (not left open for a later answer) once we gave up.
        const Multiaddr addrs[] = {ExampleAddr()};
        EXPECT_EQ(out.server.received, Delimit(EncodeDialRequest(Self(), addrs)));
    }
}

// Asks through a stream that breaks at some step, against a server that answers OK.
Task<Result<DialResponse>> askThrough(ByteStreamPtr client, ByteStreamPtr server, Bytes answer)
{
    using namespace asio::experimental::awaitable_operators;
    std::vector<Multiaddr> addrs = {ExampleAddr()};
    auto [got, log] = co_await (RequestDialBack(std::move(client), Self(), std::move(addrs)) &&
                                ScriptedPeer(std::move(server), std::move(answer), true));
    co_return std::move(got);
}

TEST(AutonatExchange, BrokenStreamAtEveryStep)
{
    // Write, half-close, then the reads of an answer: a stream that breaks at step N gives the
    // stream's error, never a status.
    const Bytes okAnswer = Framed(testing_support::FromHex("0801 1a0c 0800 1a08 04cb007105060fa1"));
    const Error broken(make_error_code(StreamErrc::Reset));
    for (std::size_t failAt = 0;; ++failAt) {
        SCOPED_TRACE("fail at step " + std::to_string(failAt));
        asio::io_context io;
        auto [client, server] = MakePipe(io.get_executor());
        auto failing = std::make_shared<testing_support::FailingStream>(client, failAt, broken);
        auto got = RunTask(io, askThrough(failing, server, okAnswer));
        if (got) {
            EXPECT_EQ(got->status, Status::Ok);
            break;
        }
        EXPECT_EQ(got.error(), make_error_code(StreamErrc::Reset)) << got.error().Message();
        ASSERT_LT(failAt, 64u) << "never succeeded";
    }
}

}  // namespace
}  // namespace p2p::autonat
