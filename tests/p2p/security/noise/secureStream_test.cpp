// The Noise channel over a socket pair: handshake, data both ways, half-close, and failures at
// every step of the connection.
#include "p2p/security/noise/secureStream.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/pipe.hpp"

namespace p2p::noise {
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

    HandshakeConfig config(Role role, std::optional<PeerId> expected = std::nullopt) const
    {
        HandshakeConfig c;
        c.role = role;
        c.identity = &key;
        c.muxers = {"/yamux/1.0.0"};
        c.expectedPeer = std::move(expected);
        return c;
    }
};

std::tuple<SecureResult, SecureResult> handshake(boost::asio::io_context& io, ByteStreamPtr a, ByteStreamPtr b,
                                                 HandshakeConfig ca, HandshakeConfig cb)
{
    auto both = [](ByteStreamPtr a, ByteStreamPtr b, HandshakeConfig ca,
                   HandshakeConfig cb) -> Task<std::tuple<SecureResult, SecureResult>> {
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

TEST(NoiseSecureStream, HandshakeThenDataBothWaysAndEof)
{
    boost::asio::io_context io;
    Peer a, b;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto [ra, rb] = handshake(io, pa, pb, a.config(Role::Initiator, b.id), b.config(Role::Responder));
    ASSERT_TRUE(ra) << ra.error().Message();
    ASSERT_TRUE(rb) << rb.error().Message();
    EXPECT_EQ(ra->remotePeer, b.id);
    EXPECT_EQ(rb->remotePeer, a.id);
    EXPECT_EQ(ra->muxer, "/yamux/1.0.0");

    // More than one frame's worth each way, so writes are split and reads reassembled.
    Bytes big(200000), small = {1, 2, 3};
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    auto exchange = [&, &ra = ra, &rb = rb]() -> Task<std::tuple<Result<void>, Result<Bytes>, Result<void>, Result<Bytes>>> {
        co_return co_await (writeAndClose(ra->stream, big) && readAll(rb->stream) && writeAndClose(rb->stream, small) &&
                            readAll(ra->stream));
    };
    auto [w1, r1, w2, r2] = RunTask(io, exchange());
    ASSERT_TRUE(w1 && w2);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1, big);
    EXPECT_EQ(*r2, small);
}

TEST(NoiseSecureStream, WrongPeerFailsBothSides)
{
    boost::asio::io_context io;
    Peer a, b, other;
    auto [pa, pb] = MakePipe(io.get_executor());
    auto [ra, rb] = handshake(io, pa, pb, a.config(Role::Initiator, other.id), b.config(Role::Responder));
    ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error(), make_error_code(NoiseErrc::PeerIdMismatch));
    ASSERT_FALSE(rb);  // the dialer reset the connection instead of sending message 3
}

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
    Peer a, b;
    auto [pa, pb] = MakePipe(io.get_executor());
    // The initiator writes messages 1 and 3; its third write is the first transport frame.
    auto tampered = std::make_shared<TamperStream>(pa, 2);
    auto [ra, rb] = handshake(io, tampered, pb, a.config(Role::Initiator), b.config(Role::Responder));
    ASSERT_TRUE(ra && rb);
    auto run = [&, &ra = ra, &rb = rb]() -> Task<std::tuple<Result<void>, Result<Bytes>>> {
        co_return co_await (ra->stream->Write(Bytes(100, 1)) && readAll(rb->stream));
    };
    auto [w, r] = RunTask(io, run());
    ASSERT_TRUE(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(NoiseErrc::Decrypt));
    // The connection was torn down: the other side reads its end, and no data.
    auto after = RunTask(io, readAll(ra->stream));
    EXPECT_TRUE(!after || after->empty());
}

TEST(NoiseSecureStream, HostileTransportFramesEndTheConnection)
{
    // After the handshake the peer sends frames no honest peer sends. Each fails the read with
    // its error and the connection is reset. The length field caps a frame at MaxMessageLength,
    // so the reader never holds more than that of a peer's frame.
    struct Case { const char* name; Bytes raw; bool closeAfter; std::error_code code; };
    Bytes longest(2 + MaxMessageLength, 0x5a);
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
        Peer a, b;
        auto [pa, pb] = MakePipe(io.get_executor());
        auto [ra, rb] = handshake(io, pa, pb, a.config(Role::Initiator), b.config(Role::Responder));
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
    boost::asio::io_context io;
    struct Case { const char* name; Bytes bytes; std::error_code code; };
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
            co_return co_await (writeAndClose(pa, c.bytes) && ReadFrame(*pb, frame));
        };
        auto [w, r] = RunTask(io, run());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.code);
    }
    Bytes out;
    EXPECT_FALSE(AppendFrame(Bytes(MaxMessageLength + 1), out));
    EXPECT_TRUE(AppendFrame(Bytes(MaxMessageLength), out));
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0xff);
}

TEST(NoiseSecureStream, ConnectionFailingAtEveryStep)
{
    // The dialer's connection breaks at its N-th operation; both sides must end with an error
    // and nothing may hang, until N is large enough for the handshake to complete.
    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        boost::asio::io_context io;
        Peer a, b;
        auto [pa, pb] = MakePipe(io.get_executor());
        auto failing = std::make_shared<testing_support::FailingStream>(
            pa, n, Error(make_error_code(StreamErrc::Reset)));
        auto [ra, rb] = handshake(io, failing, pb, a.config(Role::Initiator), b.config(Role::Responder));
        if (ra) {
            EXPECT_TRUE(rb);
            EXPECT_GE(n, 3u);
            break;
        }
        EXPECT_EQ(ra.error(), make_error_code(StreamErrc::Reset));
        // The responder sees the connection end while it still expects a message.
        EXPECT_FALSE(rb);
        ASSERT_LT(n, 20u);
    }
}

TEST(NoiseSecureStream, SilentPeerTimesOut)
{
    boost::asio::io_context io;
    Peer b;
    auto [pa, pb] = MakePipe(io.get_executor());
    const auto start = Clock::now();
    auto r = RunTask(io, Secure(pb, b.config(Role::Responder)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(Errc::Timeout));
    EXPECT_GE(Clock::now() - start, HandshakeTimeout);
}

}  // namespace
}  // namespace p2p::noise
