// The TLS channel over a socket pair: handshake, data both ways, half-close, and failures at
// every step of the connection.
#include "p2p/security/tls/secureStream.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "p2p/security/tls/error.hpp"
#include "tests/support/pipe.hpp"

namespace p2p::tls {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing_support::MakePipe;
using testing_support::RunTask;
using Bytes = std::vector<std::uint8_t>;
using SecureResult = Result<security::Secured>;

struct Peer
{
    PrivateKey key = PrivateKey::Generate().value();
    PeerId id = PeerId::FromPublicKey(key.GetPublic()).value();
    std::shared_ptr<const Certificate> cert = std::make_shared<Certificate>(MakeCertificate(key).value());

    SessionConfig config(bool client, std::optional<PeerId> expected = std::nullopt) const
    {
        return {client, cert, {"/yamux/1.0.0"}, std::move(expected)};
    }
};

std::tuple<SecureResult, SecureResult> handshake(boost::asio::io_context& io, ByteStreamPtr a, ByteStreamPtr b,
                                                 SessionConfig ca, SessionConfig cb)
{
    auto both = [](ByteStreamPtr a, ByteStreamPtr b, SessionConfig ca,
                   SessionConfig cb) -> Task<std::tuple<SecureResult, SecureResult>> {
        co_return co_await (Secure(std::move(a), std::move(ca)) && Secure(std::move(b), std::move(cb)));
    };
    return RunTask(io, both(std::move(a), std::move(b), std::move(ca), std::move(cb)));
}

Task<Result<Bytes>> readAll(ByteStreamPtr s)
{
    Bytes out, buf(7000);
    for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n) {
            if (n.error() == make_error_code(StreamErrc::Eof)) co_return out;
            co_return n.error();
        }
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

Task<Result<void>> writeAndClose(ByteStreamPtr s, Bytes data)
{
    if (auto r = co_await s->Write(data); !r) co_return r;
    co_return co_await s->CloseWrite();
}

TEST(TlsSecureStream, HandshakeThenDataBothWaysAndEof)
{
    boost::asio::io_context io;
    Peer a, b;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto [ra, rb] = handshake(io, pa, pb, a.config(true, b.id), b.config(false));
    ASSERT_TRUE(ra) << ra.error().Message();
    ASSERT_TRUE(rb) << rb.error().Message();
    EXPECT_EQ(ra->remotePeer, b.id);
    EXPECT_EQ(rb->remotePeer, a.id);
    EXPECT_EQ(ra->muxer, "/yamux/1.0.0");
    EXPECT_EQ(rb->muxer, "/yamux/1.0.0");

    Bytes big(200000), small = {1, 2, 3};
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    auto exchange = [&, &ra = ra, &rb = rb]() -> Task<std::tuple<Result<void>, Result<Bytes>, Result<void>, Result<Bytes>>> {
        co_return co_await (writeAndClose(ra->stream, big) && readAll(rb->stream) && writeAndClose(rb->stream, small) &&
                            readAll(ra->stream));
    };
    auto [w1, r1, w2, r2] = RunTask(io, exchange());
    ASSERT_TRUE(w1 && w2);
    ASSERT_TRUE(r1) << r1.error().Message();
    ASSERT_TRUE(r2) << r2.error().Message();
    EXPECT_EQ(*r1, big);
    EXPECT_EQ(*r2, small);
}

TEST(TlsSecureStream, WrongPeerFailsBothSides)
{
    boost::asio::io_context io;
    Peer a, b, other;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto [ra, rb] = handshake(io, pa, pb, a.config(true, other.id), b.config(false));
    ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error(), make_error_code(TlsErrc::PeerIdMismatch));
    ASSERT_FALSE(rb);
}

TEST(TlsSecureStream, ConnectionFailingAtEveryStep)
{
    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        boost::asio::io_context io;
        Peer a, b;
        auto [pa, pb] = MakePipe(io.get_executor());
        auto failing = std::make_shared<testing_support::FailingStream>(
            pa, n, Error(make_error_code(StreamErrc::Reset)));
        auto [ra, rb] = handshake(io, failing, pb, a.config(true), b.config(false));
        if (ra && rb) break;
        // A TLS 1.3 client may finish before the server has read its last flight; the server
        // then fails on the broken connection alone.
        if (ra) EXPECT_FALSE(rb);
        else EXPECT_EQ(ra.error(), make_error_code(StreamErrc::Reset));
        EXPECT_FALSE(rb);
        ASSERT_LT(n, 20u);
    }
}

TEST(TlsSecureStream, PlainTextPeerFailsTheHandshake)
{
    boost::asio::io_context io;
    Peer b;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto run = [&, &pa = pa, &pb = pb]() -> Task<std::tuple<Result<void>, SecureResult>> {
        co_return co_await (writeAndClose(pa, Bytes(300, 'A')) && Secure(pb, b.config(false)));
    };
    auto [w, r] = RunTask(io, run());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(TlsErrc::Handshake));
}

// Sends the start of a TLS record, then one byte every half second: a peer that keeps every read
// busy but never completes a message.
Task<Result<void>> trickle(ByteStreamPtr conn)
{
    const Bytes head = {0x16, 0x03, 0x01, 0x02, 0x00};
    if (auto r = co_await conn->Write(head); !r) co_return r;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 60; ++i) {
        timer.expires_after(std::chrono::milliseconds(500));
        co_await timer.async_wait(UseTuple);
        const Bytes one = {0x01};
        if (auto r = co_await conn->Write(one); !r) co_return r;
    }
    co_return Result<void>{};
}

TEST(TlsSecureStream, SilentOrSlowPeerTimesOut)
{
    // Three handshakes at once, so the test waits for the limit once: a server whose client says
    // nothing, a server whose client trickles, a client whose server says nothing. Each gives up
    // with Errc::Timeout after HandshakeTimeout and resets its connection.
    boost::asio::io_context io;
    Peer a, b;
    auto [silentClient, server1] = MakePipe(io.get_executor());
    auto [slowClient, server2] = MakePipe(io.get_executor());
    auto [client, silentServer] = MakePipe(io.get_executor());
    const auto start = Clock::now();
    auto run = [&, &server1 = server1, &server2 = server2, &slowClient = slowClient,
                &client = client]() -> Task<std::tuple<SecureResult, SecureResult, Result<void>, SecureResult>> {
        co_return co_await (Secure(server1, b.config(false)) && Secure(server2, b.config(false)) &&
                            trickle(slowClient) && Secure(client, a.config(true, b.id)));
    };
    auto [silent, slow, trickled, unanswered] = RunTask(io, run());
    const auto elapsed = Clock::now() - start;
    for (const SecureResult* r : {&silent, &slow, &unanswered}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), make_error_code(Errc::Timeout)) << r->error().Message();
    }
    EXPECT_FALSE(trickled) << "the slow client's connection was reset";
    EXPECT_GE(elapsed, HandshakeTimeout);
    EXPECT_LT(elapsed, HandshakeTimeout + std::chrono::seconds(5));
    (void)silentClient;
    (void)silentServer;
}

}  // namespace
}  // namespace p2p::tls
