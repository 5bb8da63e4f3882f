// Both secure channels over a socket pair: one table of the scenarios every channel must pass
// (handshake, data both ways, half-close, a wrong peer, a connection failing at every step, a
// silent peer), then the failures particular to each channel's framing.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "p2p/security/noise/secureStream.hpp"
#include "p2p/security/tls/error.hpp"
#include "p2p/security/tls/secureStream.hpp"
#include "tests/support/pipe.hpp"

namespace p2p::channel {

constexpr const char* Muxer = "/yamux/1.0.0";

// One row of the table per channel: how a peer configures a side of it, and what the channel
// reports where the two differ. In a named namespace, as CTest names each case after its row.
struct Noise
{
    struct Peer
    {
        PrivateKey key = PrivateKey::Generate().value();
        PeerId id = PeerId::FromPublicKey(key.GetPublic()).value();

        noise::HandshakeConfig config(bool dialer, std::optional<PeerId> expected = std::nullopt) const
        {
            noise::HandshakeConfig c;
            c.role = dialer ? noise::Role::Initiator : noise::Role::Responder;
            c.identity = &key;
            c.muxers = {Muxer};
            c.expectedPeer = std::move(expected);
            return c;
        }
    };
    static Task<Result<security::Secured>> Secure(ByteStreamPtr conn, noise::HandshakeConfig config)
    {
        return noise::Secure(std::move(conn), std::move(config));
    }
    static std::error_code PeerIdMismatch() { return make_error_code(noise::NoiseErrc::PeerIdMismatch); }
    static constexpr auto HandshakeTimeout = noise::HandshakeTimeout;
    // The responder finishes on the dialer's third message, so a dialer that finished has been
    // heard out.
    static constexpr bool DialerMayFinishAlone = false;
};

struct Tls
{
    struct Peer
    {
        PrivateKey key = PrivateKey::Generate().value();
        PeerId id = PeerId::FromPublicKey(key.GetPublic()).value();
        std::shared_ptr<const tls::Certificate> cert =
            std::make_shared<tls::Certificate>(tls::MakeCertificate(key).value());

        tls::SessionConfig config(bool dialer, std::optional<PeerId> expected = std::nullopt) const
        {
            return {dialer, cert, {Muxer}, std::move(expected)};
        }
    };
    static Task<Result<security::Secured>> Secure(ByteStreamPtr conn, tls::SessionConfig config)
    {
        return tls::Secure(std::move(conn), std::move(config));
    }
    static std::error_code PeerIdMismatch() { return make_error_code(tls::TlsErrc::PeerIdMismatch); }
    static constexpr auto HandshakeTimeout = tls::HandshakeTimeout;
    // A TLS 1.3 client may finish before the server has read its last flight; the server then
    // fails on the broken connection alone.
    static constexpr bool DialerMayFinishAlone = true;
};

}  // namespace p2p::channel

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing_support::MakePipe;
using testing_support::RunTask;
using Bytes = std::vector<std::uint8_t>;
using SecureResult = Result<security::Secured>;

using channel::Muxer;
using channel::Noise;
using channel::Tls;

template <typename Channel, typename Config>
std::tuple<SecureResult, SecureResult> handshake(boost::asio::io_context& io, ByteStreamPtr a, ByteStreamPtr b,
                                                 Config ca, Config cb)
{
    auto both = [](ByteStreamPtr a, ByteStreamPtr b, Config ca,
                   Config cb) -> Task<std::tuple<SecureResult, SecureResult>> {
        co_return co_await (Channel::Secure(std::move(a), std::move(ca)) &&
                            Channel::Secure(std::move(b), std::move(cb)));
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

template <typename Channel>
class SecureStream : public ::testing::Test
{};
using Channels = ::testing::Types<Noise, Tls>;
TYPED_TEST_SUITE(SecureStream, Channels);

TYPED_TEST(SecureStream, HandshakeThenDataBothWaysAndEof)
{
    using Peer = typename TypeParam::Peer;
    boost::asio::io_context io;
    Peer a, b;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto [ra, rb] = handshake<TypeParam>(io, pa, pb, a.config(true, b.id), b.config(false));
    ASSERT_TRUE(ra) << ra.error().Message();
    ASSERT_TRUE(rb) << rb.error().Message();
    EXPECT_EQ(ra->remotePeer, b.id);
    EXPECT_EQ(rb->remotePeer, a.id);
    EXPECT_EQ(ra->muxer, Muxer);
    EXPECT_EQ(rb->muxer, Muxer);

    // More than one frame's or record's worth each way, so writes are split and reads
    // reassembled.
    Bytes big(200000), small = {1, 2, 3};
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    auto exchange = [&, &ra = ra,
                     &rb = rb]() -> Task<std::tuple<Result<void>, Result<Bytes>, Result<void>, Result<Bytes>>> {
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

// Reads of every size against writes of every size: a frame or record split over reads, many
// arriving in one read, buffers smaller and larger than a frame. The reader waits for
// readability first whenever the stream says nothing is there, as the muxer does.
Task<Result<Bytes>> readInSizes(ByteStreamPtr s, std::vector<std::size_t> sizes)
{
    Bytes out;
    for (std::size_t i = 0;; ++i) {
        if (!s->ReadableNow())
            if (auto w = co_await s->WaitReadable(); !w) co_return w.error();
        Bytes buf(sizes[i % sizes.size()]);
        auto n = co_await s->ReadSome(buf);
        if (!n) {
            if (n.error() == make_error_code(StreamErrc::Eof)) co_return out;
            co_return n.error();
        }
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

Task<Result<void>> writeInSizes(ByteStreamPtr s, Bytes data, std::vector<std::size_t> sizes)
{
    std::span<const std::uint8_t> rest(data);
    for (std::size_t i = 0; !rest.empty(); ++i) {
        const auto chunk = rest.first(std::min(rest.size(), sizes[i % sizes.size()]));
        if (auto r = co_await s->Write(chunk); !r) co_return r;
        rest = rest.subspan(chunk.size());
    }
    co_return co_await s->CloseWrite();
}

TYPED_TEST(SecureStream, ReadsAndWritesOfAnySizeCarryEveryByte)
{
    using Peer = typename TypeParam::Peer;
    boost::asio::io_context io;
    Peer a, b;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto [ra, rb] = handshake<TypeParam>(io, pa, pb, a.config(true, b.id), b.config(false));
    ASSERT_TRUE(ra && rb);
    EXPECT_FALSE(rb->stream->ReadableNow()) << "nothing was sent yet";

    Bytes data(1500000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 65536);
    const std::vector<std::size_t> writes = {1, 100, 70000, 16396, 300000, 65519};
    const std::vector<std::size_t> reads = {1, 1000, 65519, 200000, 17, 16384};
    auto exchange = [&, &ra = ra, &rb = rb]() -> Task<std::tuple<Result<void>, Result<Bytes>>> {
        co_return co_await (writeInSizes(ra->stream, data, writes) && readInSizes(rb->stream, reads));
    };
    auto [w, r] = RunTask(io, exchange());
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), data.size());
    EXPECT_TRUE(*r == data);
}

TYPED_TEST(SecureStream, WrongPeerFailsBothSides)
{
    using Peer = typename TypeParam::Peer;
    boost::asio::io_context io;
    Peer a, b, other;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto [ra, rb] = handshake<TypeParam>(io, pa, pb, a.config(true, other.id), b.config(false));
    ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error(), TypeParam::PeerIdMismatch());
    ASSERT_FALSE(rb);  // the dialer reset the connection instead of finishing
}

TYPED_TEST(SecureStream, ConnectionFailingAtEveryStep)
{
    // The dialer's connection breaks at its N-th operation; both sides must end with an error
    // and nothing may hang, until N is large enough for the handshake to complete: a dialer
    // writes, reads the responder's flight and writes again, so no fewer than three.
    using Peer = typename TypeParam::Peer;
    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        boost::asio::io_context io;
        Peer a, b;
        auto [pa, pb] = MakePipe(io.get_executor());
        auto failing =
            std::make_shared<testing_support::FailingStream>(pa, n, Error(make_error_code(StreamErrc::Reset)));
        auto [ra, rb] = handshake<TypeParam>(io, failing, pb, a.config(true), b.config(false));
        if (ra && rb) {
            EXPECT_GE(n, 3u);
            break;
        }
        if (ra)
            EXPECT_TRUE(TypeParam::DialerMayFinishAlone) << "the dialer finished, the responder did not";
        else
            EXPECT_EQ(ra.error(), make_error_code(StreamErrc::Reset));
        // The responder sees the connection end while it still expects a message.
        EXPECT_FALSE(rb);
        ASSERT_LT(n, 20u);
    }
}

TYPED_TEST(SecureStream, SilentPeerTimesOut)
{
    // Two handshakes at once, so the test waits for the limit once: a responder whose dialer
    // says nothing, and a dialer whose responder says nothing. Each gives up with Errc::Timeout
    // after the channel's HandshakeTimeout.
    using Peer = typename TypeParam::Peer;
    boost::asio::io_context io;
    Peer a, b;
    auto [silentDialer, responder] = MakePipe(io.get_executor());
    auto [dialer, silentResponder] = MakePipe(io.get_executor());
    const auto start = Clock::now();
    auto run = [&, &responder = responder, &dialer = dialer]() -> Task<std::tuple<SecureResult, SecureResult>> {
        co_return co_await (TypeParam::Secure(responder, b.config(false)) &&
                            TypeParam::Secure(dialer, a.config(true, b.id)));
    };
    auto [unheard, unanswered] = RunTask(io, run());
    const auto elapsed = Clock::now() - start;
    for (const SecureResult* r : {&unheard, &unanswered}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), make_error_code(Errc::Timeout)) << r->error().Message();
    }
    EXPECT_GE(elapsed, TypeParam::HandshakeTimeout);
    EXPECT_LT(elapsed, TypeParam::HandshakeTimeout + std::chrono::seconds(5));
    (void)silentDialer;
    (void)silentResponder;
}

// Noise's own framing: damaged, hostile and cut-short frames.

// Flips one byte of the `which`-th write: a transport frame damaged on the way.
class TamperStream : public ByteStream
{
public:
    TamperStream(ByteStreamPtr inner, int which) : inner_(std::move(inner)), which_(which) {}
    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override { return inner_->ReadSome(buf); }
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override
    {
        Bytes copy(data.begin(), data.end());
        if (writes_++ == which_) copy[copy.size() / 2] ^= 0x10;
        co_return co_await inner_->Write(copy);
    }
    Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
    void Reset() override { inner_->Reset(); }

private:
    ByteStreamPtr inner_;
    int which_;
    int writes_ = 0;
};

TEST(NoiseSecureStream, TamperedFrameResetsTheConnection)
{
    boost::asio::io_context io;
    Noise::Peer a, b;
    auto [pa, pb] = MakePipe(io.get_executor());
    // The initiator writes messages 1 and 3; its third write is the first transport frame.
    auto tampered = std::make_shared<TamperStream>(pa, 2);
    auto [ra, rb] = handshake<Noise>(io, tampered, pb, a.config(true), b.config(false));
    ASSERT_TRUE(ra && rb);
    auto run = [&, &ra = ra, &rb = rb]() -> Task<std::tuple<Result<void>, Result<Bytes>>> {
        co_return co_await (ra->stream->Write(Bytes(100, 1)) && readAll(rb->stream));
    };
    auto [w, r] = RunTask(io, run());
    ASSERT_TRUE(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(noise::NoiseErrc::Decrypt));
    // The connection was torn down: the other side reads its end, and no data.
    auto after = RunTask(io, readAll(ra->stream));
    EXPECT_TRUE(!after || after->empty());
}

TEST(NoiseSecureStream, HostileTransportFramesEndTheConnection)
{
    // After the handshake the peer sends frames no honest peer sends. Each fails the read with
    // its error and the connection is reset. The length field caps a frame at MaxMessageLength,
    // so the reader never holds more than that of a peer's frame.
    using noise::NoiseErrc;
    struct Case
    {
        const char* name;
        Bytes raw;
        bool closeAfter;
        std::error_code code;
    };
    Bytes longest(2 + noise::MaxMessageLength, 0x5a);
    longest[0] = longest[1] = 0xff;
    const Case cases[] = {
        {"empty frame", {0x00, 0x00}, false, make_error_code(NoiseErrc::Decrypt)},
        {"frame shorter than its tag", {0x00, 0x05, 1, 2, 3, 4, 5}, false, make_error_code(NoiseErrc::Decrypt)},
        {"longest frame, not sealed", longest, false, make_error_code(NoiseErrc::Decrypt)},
        {"length promising more than comes", {0xff, 0xff, 1, 2, 3}, true, make_error_code(NoiseErrc::BadMessage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        Noise::Peer a, b;
        auto [pa, pb] = MakePipe(io.get_executor());
        auto [ra, rb] = handshake<Noise>(io, pa, pb, a.config(true), b.config(false));
        ASSERT_TRUE(ra && rb);
        // The raw connection under the initiator's channel plays the hostile peer.
        auto run = [&, &pa = pa, &rb = rb]() -> Task<std::tuple<Result<void>, Result<Bytes>>> {
            auto send = [](ByteStreamPtr raw, Bytes bytes, bool close) -> Task<Result<void>> {
                if (auto r = co_await raw->Write(bytes); !r) co_return r;
                if (close) co_return co_await raw->CloseWrite();
                co_return Result<void>{};
            };
            co_return co_await (send(pa, c.raw, c.closeAfter) && readAll(rb->stream));
        };
        auto [w, r] = RunTask(io, run());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.code) << r.error().Message();
        if (c.closeAfter) continue;  // the peer ended the connection itself
        // A frame that fails authentication resets the connection: the peer's side ends too.
        auto after = RunTask(io, readAll(pa));
        EXPECT_TRUE(!after || after->empty());
    }
}

TEST(NoiseSecureStream, FrameCutShortIsAnError)
{
    using noise::NoiseErrc;
    boost::asio::io_context io;
    struct Case
    {
        const char* name;
        Bytes bytes;
        std::error_code code;
    };
    const Case cases[] = {
        {"nothing", {}, make_error_code(StreamErrc::Eof)},
        {"half a length", {0x00}, make_error_code(NoiseErrc::BadMessage)},
        {"short body", {0x00, 0x20, 1, 2, 3}, make_error_code(NoiseErrc::BadMessage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [pa, pb] = MakePipe(io.get_executor());
        Bytes frame;
        auto run = [&, &pa = pa, &pb = pb]() -> Task<std::tuple<Result<void>, Result<void>>> {
            co_return co_await (writeAndClose(pa, c.bytes) && noise::ReadFrame(*pb, frame));
        };
        auto [w, r] = RunTask(io, run());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.code);
    }
    Bytes out;
    EXPECT_FALSE(noise::AppendFrame(Bytes(noise::MaxMessageLength + 1), out));
    EXPECT_TRUE(noise::AppendFrame(Bytes(noise::MaxMessageLength), out));
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0xff);
}

// TLS's own record layer: a peer that speaks no TLS, and one that never finishes a record.

TEST(TlsSecureStream, PlainTextPeerFailsTheHandshake)
{
    boost::asio::io_context io;
    Tls::Peer b;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto run = [&, &pa = pa, &pb = pb]() -> Task<std::tuple<Result<void>, SecureResult>> {
        co_return co_await (writeAndClose(pa, Bytes(300, 'A')) && Tls::Secure(pb, b.config(false)));
    };
    auto [w, r] = RunTask(io, run());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(tls::TlsErrc::Handshake));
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

TEST(TlsSecureStream, SlowPeerTimesOut)
{
    // A server whose client trickles gives up with Errc::Timeout after HandshakeTimeout and
    // resets its connection. (Silent peers on either side are in the table above.)
    boost::asio::io_context io;
    Tls::Peer b;
    auto [slowClient, server] = MakePipe(io.get_executor());
    const auto start = Clock::now();
    auto run = [&, &server = server, &slowClient = slowClient]() -> Task<std::tuple<SecureResult, Result<void>>> {
        co_return co_await (Tls::Secure(server, b.config(false)) && trickle(slowClient));
    };
    auto [slow, trickled] = RunTask(io, run());
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), make_error_code(Errc::Timeout)) << slow.error().Message();
    EXPECT_FALSE(trickled) << "the slow client's connection was reset";
    EXPECT_GE(elapsed, Tls::HandshakeTimeout);
    EXPECT_LT(elapsed, Tls::HandshakeTimeout + std::chrono::seconds(5));
}

}  // namespace
}  // namespace p2p
