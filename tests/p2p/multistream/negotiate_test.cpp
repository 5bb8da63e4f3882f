// Tests of the negotiation coroutines over an in-memory pipe.
#include "p2p/multistream/negotiate.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/multistream/message.hpp"
#include "tests/support/pipe.hpp"

namespace p2p::multistream {
namespace {

using namespace std::chrono_literals;
using testing_support::MakePipe;
using testing_support::RunTask;

// Views the characters without copying them, so the text must stay alive until the write that uses
// the span has finished.
std::span<const std::uint8_t> bytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads exactly n bytes as text.
Task<Result<std::string>> readText(ByteStream& s, std::size_t n)
{
    // ReadFull fills this buffer in place. If it fails, the error is returned and the partly
    // filled text is dropped.
    std::string out(n, '\0');
    auto r = co_await ReadFull(s, std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
    if (!r) co_return r.error();
    co_return out;
}

// Spawns `task` into io and stores its result in `out`.
template <typename T>
void start(asio::io_context& io, Task<T> task, std::optional<T>& out)
{
    // The lambda captures nothing: the task moves into the coroutine's own frame as a parameter,
    // so it outlives the temporary lambda. `out` is held by reference and must stay alive until
    // io.run() returns.
    asio::co_spawn(
        io,
        [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(std::move(task), out),
        [](std::exception_ptr e) {
            // Rethrowing here carries an exception out of io.run(), so the test fails with it and
            // not with an empty result.
            if (e) std::rethrow_exception(e);
        });
}

TEST(Negotiate, DialerAndListenerAgree)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> proposals, supported;
        std::optional<std::string> chosen;  // nullopt: negotiation fails
    };
    // The dialer's order decides: in the first row the listener names /tls/1.0.0 first, yet /noise
    // is chosen because it is proposed first. In the second row /noise is refused and the dialer
    // moves on to its next proposal.
    const Case cases[] = {
        {"first accepted", {"/noise", "/tls/1.0.0"}, {"/tls/1.0.0", "/noise"}, "/noise"},
        {"na then accepted", {"/noise", "/tls/1.0.0"}, {"/tls/1.0.0"}, "/tls/1.0.0"},
        {"nothing in common", {"/a", "/b"}, {"/c"}, std::nullopt},
        {"ls is refused like any unknown", {"ls", "/b"}, {"/b"}, "/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [a, b] = MakePipe(io.get_executor());
        std::optional<Result<Negotiated>> dialed, handled;
        start(io, SelectOneOf(a, c.proposals), dialed);
        start(io, Handle(b, c.supported, 2s), handled);
        // Both coroutines take turns on this one thread, and the call returns once neither has
        // work left.
        io.run();
        ASSERT_TRUE(dialed && handled);
        if (c.chosen) {
            ASSERT_TRUE(*dialed) << dialed->error().Message();
            ASSERT_TRUE(*handled) << handled->error().Message();
            EXPECT_EQ((*dialed)->protocol, *c.chosen);
            EXPECT_EQ((*handled)->protocol, *c.chosen);
        } else {
            ASSERT_FALSE(*dialed);
            EXPECT_EQ(dialed->error(), make_error_code(Errc::NotSupported));
            // The message lists the proposals in the order tried. The text is fixed here because a
            // single row of the table fails.
            EXPECT_EQ(dialed->error().Message(), "protocols not supported: [/a /b]");
            EXPECT_FALSE(*handled);
        }
    }
}

TEST(Negotiate, LazyDialerSendsProposalWithDataAndListenerKeepsIt)
{
    asio::io_context io;
    auto [a, b] = MakePipe(io.get_executor());
    // This call is not awaited: it hands back a stream right away, with no answer from the
    // listener yet.
    auto lazy = SelectLazy(a, "/dnn/1.0.0", io.get_executor());
    std::optional<Result<std::string>> listenerGot, dialerGot;
    std::optional<Result<Negotiated>> handled;
    // The dialer writes at once, before any answer; then reads the listener's reply.
    start(
        io,
        [](ByteStreamPtr s) -> Task<Result<std::string>> {
            auto w = co_await s->Write(bytes("hello\n"));
            if (!w) co_return w.error();
            co_return co_await readText(*s, 6);
        }(lazy),
        dialerGot);
    start(
        io,
        [](ByteStreamPtr s, std::optional<Result<Negotiated>>& h) -> Task<Result<std::string>> {
            // The result is stored outside the coroutine, so the test keeps the negotiated stream
            // after this coroutine ends.
            h.emplace(co_await Handle(s, std::vector<std::string>(1, "/dnn/1.0.0"), 2s));
            if (!*h) co_return h->error();
            // Reading goes through the stream that Handle returned, not through s, to show that
            // data sent right behind the proposal is still delivered after negotiation.
            auto text = co_await readText(*(*h)->stream, 6);
            auto w = co_await (*h)->stream->Write(bytes("world\n"));
            if (!w) co_return w.error();
            co_return text;
        }(b, handled),
        listenerGot);
    io.run();
    ASSERT_TRUE(listenerGot && *listenerGot) << (listenerGot ? listenerGot->error().Message() : "");
    EXPECT_EQ(**listenerGot, "hello\n");
    ASSERT_TRUE(dialerGot && *dialerGot) << (dialerGot ? dialerGot->error().Message() : "");
    EXPECT_EQ(**dialerGot, "world\n");
}

TEST(Negotiate, LazyDialerReadFailsOnNa)
{
    asio::io_context io;
    auto [a, b] = MakePipe(io.get_executor());
    auto lazy = SelectLazy(a, "/dnn/1.0.0", io.get_executor());
    std::optional<Result<std::string>> dialerGot;
    std::optional<Result<Negotiated>> handled;
    // The reader alone must send the proposal too, or both sides would wait forever.
    start(io, readText(*lazy, 1), dialerGot);
    // The listener supports something else, so it refuses the proposal and no second one follows.
    // The short timeout limits how long it can keep io.run() going.
    start(io, Handle(b, {"/other/1.0.0"}, 300ms), handled);
    io.run();
    ASSERT_TRUE(dialerGot);
    ASSERT_FALSE(*dialerGot);
    EXPECT_EQ(dialerGot->error(), make_error_code(Errc::NotSupported));
    EXPECT_EQ(dialerGot->error().Message(), "protocols not supported: [/dnn/1.0.0]");
    (void)lazy;
}

TEST(Negotiate, ListenerRejectsBadInput)
{
    struct Case
    {
        const char* name;
        std::string sent;  // raw bytes from the "dialer"
        std::error_code error;
    };
    std::string oversize = "\x13/multistream/1.0.0\n";
    // The varint is 1 + 8 * 128, one more than the longest message allowed.
    oversize += "\x81\x08";  // 1025
    oversize += std::string(1025, 'a');
    // The silent dialer keeps its side open, so only the timeout can end the wait. The closing one
    // sends a valid header and then ends its side, which must show up as Eof and not as a timeout.
    // Timeout is qualified because Errc alone means this namespace's own enum.
    const Case cases[] = {
        {"wrong header", std::string("\x13/multistream/2.0.0\n"), make_error_code(Errc::BadHeader)},
        {"oversize proposal", oversize, make_error_code(Errc::TooLong)},
        {"silent dialer", "", make_error_code(p2p::Errc::Timeout)},
        {"dialer closes", "\x13/multistream/1.0.0\n", make_error_code(StreamErrc::Eof)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [a, b] = MakePipe(io.get_executor());
        std::optional<Result<Negotiated>> handled;
        start(io, Handle(b, {"/x"}, 200ms), handled);
        asio::co_spawn(
            io,
            [](ByteStreamPtr s, std::string sent, bool close) -> Task<void> {
                (void)co_await s->Write(bytes(sent));
                // Just the closing row ends its sending side; doing so in the silent row would
                // turn the expected timeout into an end of stream.
                if (close) (void)co_await s->CloseWrite();
                std::array<std::uint8_t, 64> sink{};
                // Takes in whatever the listener sends and stops at the first failed read, which
                // lets io.run() return.
                while (co_await s->ReadSome(sink)) {}
            }(a, c.sent, std::string_view(c.name) == "dialer closes"),
            [](std::exception_ptr) {});
        io.run();
        ASSERT_TRUE(handled);
        ASSERT_FALSE(*handled);
        EXPECT_EQ(handled->error(), c.error) << handled->error().Message();
    }
}

TEST(Negotiate, DialerRejectsBadAnswers)
{
    // A hostile listener answers the dialer's proposal; the dialer fails with the answer's error,
    // buffering at most one message of MaxMessageLength, and resets the stream.
    struct Case
    {
        const char* name;
        std::string answer;  // raw bytes from the "listener", which then half-closes
        std::error_code error;
    };
    const std::string header = "\x13/multistream/1.0.0\n";
    std::string oversize = header + "\x81\x08";  // 1025
    oversize += std::string(1025, 'a');
    // The dialer proposes /a, so an echo of /b is well formed but still an error. In the row cut
    // short, the prefix announces five bytes, two arrive, and the half-close turns the wait for
    // the rest into Eof.
    const Case cases[] = {
        {"oversize answer", oversize, make_error_code(Errc::TooLong)},
        {"three-byte length", header + "\x80\x80\x01", make_error_code(Errc::TooLong)},
        {"wrong header", "\x13/multistream/2.0.0\n\x03/a\n", make_error_code(Errc::BadHeader)},
        {"another protocol echoed", header + "\x03/b\n", make_error_code(Errc::UnexpectedMessage)},
        {"answer cut short", header + "\x05/a", make_error_code(StreamErrc::Eof)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [a, b] = MakePipe(io.get_executor());
        std::optional<Result<Negotiated>> dialed;
        start(io, SelectOneOf(a, {"/a"}), dialed);
        asio::co_spawn(
            io,
            [](ByteStreamPtr s, std::string answer) -> Task<void> {
                (void)co_await s->Write(bytes(answer));
                (void)co_await s->CloseWrite();
                std::array<std::uint8_t, 64> sink{};
                while (co_await s->ReadSome(sink)) {}
            }(b, c.answer),
            [](std::exception_ptr) {});
        io.run();
        ASSERT_TRUE(dialed);
        ASSERT_FALSE(*dialed);
        EXPECT_EQ(dialed->error(), c.error) << dialed->error().Message();
    }
}

TEST(Negotiate, EveryBrokenStepFailsCleanly)
{
    // The dialer's stream breaks at operation N; each N must end both sides with an error and
    // leave nothing running (io.run() returns).
    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        // The loop has no end condition of its own; this stops the test if the dialer still fails
        // after 20 allowed operations.
        ASSERT_LT(n, 20u);
        asio::io_context io;
        auto [a, b] = MakePipe(io.get_executor());
        // Only the dialer's end is wrapped. The listener sees the break solely through the pipe,
        // so its error is not pinned down below.
        auto failing =
            std::make_shared<testing_support::FailingStream>(a, n, Error(make_error_code(StreamErrc::Reset)));
        std::optional<Result<Negotiated>> dialed, handled;
        start(io, SelectOneOf(failing, {"/a", "/b"}), dialed);
        start(io, Handle(b, {"/b"}, 2s), handled);
        io.run();
        ASSERT_TRUE(dialed && handled);
        // The first N beyond the dialer's last operation lets it succeed: /a is refused, /b
        // accepted, and every earlier step has been broken once.
        if (*dialed) {
            EXPECT_EQ((*dialed)->protocol, "/b");
            break;
        }
        // The stream's own error must reach the caller unchanged, not be replaced by a negotiation
        // error.
        EXPECT_EQ(dialed->error(), make_error_code(StreamErrc::Reset));
    }
}

}  // namespace
}  // namespace p2p::multistream
