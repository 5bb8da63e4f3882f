// Tests of the yamux session state machine, driven directly: no sockets, no clock.
#include "p2p/muxer/yamux/sessionState.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/base/byteStream.hpp"
#include "tests/support/streamText.hpp"

namespace p2p::yamux {
namespace {

using namespace std::chrono_literals;
using testing_support::AsBytes;

// Base for the times the tests pass in. It sits an hour past the epoch, so it differs from a
// default-constructed time point.
const Clock::time_point t0 = Clock::time_point{} + 1h;

// `length` goes into the header as given and is not derived from `payload`. In a Ping it carries
// the ping value, in a WindowUpdate the credit, in a GoAway the code. For a Data frame the caller
// must make it match the payload size, as in length 5 with "hello".
std::vector<std::uint8_t> frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                std::string_view payload = {})
{
    const auto h = EncodeHeader({type, flags, id, length});
    std::vector<std::uint8_t> out(HeaderSize + payload.size());
    std::copy(h.begin(), h.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + HeaderSize);
    return out;
}

// Parses a byte sequence of frames into headers (payloads skipped).
std::vector<FrameHeader> headers(const std::vector<std::uint8_t>& out)
{
    std::vector<FrameHeader> result;
    std::size_t pos = 0;
    while (pos + HeaderSize <= out.size()) {
        auto h = DecodeHeader(std::span(out).subspan(pos));
        EXPECT_TRUE(h);
        if (!h) break;
        result.push_back(*h);
        // Only Data frames have bytes after the header. Adding `length` for a Ping with value 42
        // would jump 42 bytes too far and lose the frames behind it.
        pos += HeaderSize + (h->type == FrameType::Data ? h->length : 0);
    }
    // Catches a cut-off header, which leaves `pos` short of the end, and a Data frame whose
    // payload is shorter than its length, which puts `pos` beyond it.
    EXPECT_EQ(pos, out.size());
    return result;
}

// A client and a server wired back to back.
struct Pair
{
    SessionState client{Role::Client};
    SessionState server{Role::Server};

    // Exchanges output until neither side has more, for at most 10 rounds, and returns without a
    // failure if the limit is reached. Both directions arrive at the same `now`, so a test that
    // needs a delay between them must pass the bytes by hand. A failed ASSERT leaves this function
    // but not the calling test.
    void pump(Clock::time_point now = t0)
    {
        for (int i = 0; i < 10; ++i) {
            // Both outputs are taken before either is delivered, so a reply produced by `Receive`
            // travels in the next round. One of the two may be empty, and `Receive` must accept
            // that.
            auto a = client.TakeOutput();
            auto b = server.TakeOutput();
            if (a.empty() && b.empty()) return;
            ASSERT_TRUE(server.Receive(a, now));
            ASSERT_TRUE(client.Receive(b, now));
        }
    }
};

// Stops both when nothing is buffered (a read of 0) and on an error, and the result does not tell
// which. Tests that care about EOF or reset call `Read` themselves afterwards.
std::string readAll(SessionState& s, std::uint32_t id, Clock::time_point now = t0)
{
    std::string out;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
        auto n = s.Read(id, buf, now);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
}

TEST(SessionState, OpenAcceptDataHalfClose)
{
    Pair p;
    auto id = p.client.Open();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 1u);
    EXPECT_EQ(*p.client.Open(), 3u) << "the dialer's IDs are odd";
    EXPECT_EQ(*p.server.Open(), 2u) << "the listener's IDs are even";
    // Written before anything is pumped, so the data is accepted while the server does not yet
    // know the stream.
    ASSERT_EQ(*p.client.Write(*id, AsBytes("hello")), 5u);
    p.pump();
    auto events = p.server.TakeEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, Event::Kind::Incoming);
    EXPECT_EQ(events[0].streamId, 1u);
    EXPECT_EQ(readAll(p.server, 1), "hello");

    // Half-close: the server reads EOF after the data and can still answer.
    ASSERT_TRUE(p.client.Write(*id, AsBytes(" world")));
    ASSERT_TRUE(p.client.CloseWrite(*id));
    p.pump();
    EXPECT_EQ(readAll(p.server, 1), " world");
    std::array<std::uint8_t, 8> buf{};
    // The buffer was emptied just above, so the FIN now shows up as an error. A read of 0 bytes
    // would instead mean that no data is there yet.
    auto eof = p.server.Read(1, buf, t0);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error(), make_error_code(StreamErrc::Eof));
    ASSERT_TRUE(p.server.Write(1, AsBytes("reply")));
    auto closed = p.client.Write(*id, AsBytes("more"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), make_error_code(StreamErrc::Closed));
    p.pump();
    EXPECT_EQ(readAll(p.client, *id), "reply");
}

TEST(SessionState, ResetEndsBothSides)
{
    Pair p;
    auto id = *p.client.Open();
    // Leaves six bytes unread at the server, so the reads below show that a local `Reset` discards
    // buffered data instead of delivering it first.
    ASSERT_TRUE(p.client.Write(id, AsBytes("unread")));
    p.pump();
    p.server.Reset(id);
    p.pump();
    std::array<std::uint8_t, 8> buf{};
    for (SessionState* s : {&p.client, &p.server}) {
        auto r = s->Read(id, buf, t0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), make_error_code(StreamErrc::Reset));
        EXPECT_EQ(r.error().Message(), "stream reset");
        EXPECT_FALSE(s->Write(id, AsBytes("x")));
    }
}

TEST(SessionState, DataBeforeThePeersResetIsStillRead)
{
    // Answer and reset in one go, both arriving in one read.
    Pair p;
    auto id = *p.client.Open();
    // The server must have seen the SYN before it can write on this stream.
    p.pump();
    ASSERT_TRUE(p.server.Write(id, AsBytes("answer")));
    // The answer is still in the server's output queue here. The reset must not remove it, or the
    // first read below would find nothing.
    p.server.Reset(id);
    p.pump();
    std::array<std::uint8_t, 16> buf{};
    auto r = p.client.Read(id, buf, t0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)), "answer");
    auto after = p.client.Read(id, buf, t0);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), make_error_code(StreamErrc::Reset));
    EXPECT_FALSE(p.client.Write(id, AsBytes("x"))) << "writes fail at once";
    EXPECT_TRUE(p.client.TakeOutput().empty()) << "no window granted on a reset stream";
}

TEST(SessionState, FramesSplitAtEveryByteGiveTheSameResult)
{
    // One data frame with FIN must not read as EOF before its last payload byte arrived.
    SessionState server{Role::Server};
    // 29 bytes in total: the SYN header at indexes 0 to 11, the data header at 12 to 23 and
    // "hello" at 24 to 28.
    std::vector<std::uint8_t> in = frame(FrameType::WindowUpdate, flag::Syn, 1, 0);
    auto data = frame(FrameType::Data, flag::Fin, 1, 5, "hello");
    in.insert(in.end(), data.begin(), data.end());
    std::string got;
    std::array<std::uint8_t, 16> buf{};
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_TRUE(server.Receive(std::span(in).subspan(i, 1), t0));
        if (i < HeaderSize - 1) continue;  // the stream exists once the SYN is in
        auto n = server.Read(1, buf, t0);
        // A successful read of 0 is normal while a header or payload is incomplete. An error is
        // tolerated only at index 28, the last byte.
        if (n) {
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
        } else {
            ASSERT_EQ(i, in.size() - 1) << "EOF before the payload was complete";
            EXPECT_EQ(n.error(), make_error_code(StreamErrc::Eof));
        }
    }
    EXPECT_EQ(got, "hello");
}

TEST(SessionState, FlowControlBlocksAtWindowAndResumesOnUpdate)
{
    Pair p;
    auto id = *p.client.Open();
    const std::string chunk(MaxFramePayload, 'x');
    std::size_t sent = 0;
    // `Write` returns 0 either because the output queue is full or because the send window is used
    // up. Pumping empties the queue but gives no credit back, since the server reads nothing here,
    // so a 0 with an empty queue means the window is gone.
    for (;;) {
        auto n = p.client.Write(id, AsBytes(chunk));
        ASSERT_TRUE(n);
        ASSERT_LE(*n, MaxFramePayload) << "frames are split";
        if (*n == 0) {
            if (p.client.QueuedOutput() == 0) break;  // window exhausted, not just a full queue
            p.pump();
            continue;
        }
        sent += *n;
    }
    EXPECT_EQ(sent, InitialWindow);
    EXPECT_EQ(*p.client.SendWindow(id), 0u);
    // Reading less than half the window grants nothing; reading half grants it back.
    std::vector<std::uint8_t> buf(InitialWindow / 2 - 1);
    ASSERT_EQ(*p.server.Read(id, buf, t0), buf.size());
    p.pump();
    EXPECT_EQ(*p.client.SendWindow(id), 0u);
    buf.resize(1);
    // This single byte brings the total read to InitialWindow / 2. The grant covers everything
    // consumed since the last one, not just this byte, and the exact value also shows that the
    // window was not enlarged.
    ASSERT_EQ(*p.server.Read(id, buf, t0), 1u);
    p.pump();
    EXPECT_EQ(*p.client.SendWindow(id), InitialWindow / 2);
}

TEST(SessionState, WindowGrowsWhenReaderKeepsUpWithinRoundTrips)
{
    Pair p;
    // Learn a round-trip time of 10 ms from a ping.
    p.client.Ping(t0);
    // Delivered by hand because `pump` uses one time for both directions. The ping leaves at t0
    // and its answer arrives at t0 + 10ms, which gives the round trip of 10 ms.
    ASSERT_TRUE(p.server.Receive(p.client.TakeOutput(), t0));
    ASSERT_TRUE(p.client.Receive(p.server.TakeOutput(), t0 + 10ms));
    ASSERT_EQ(p.client.Rtt(), Clock::duration(10ms));

    auto id = *p.client.Open();
    p.pump();
    // The client (receiver here) drains each window quickly: its window doubles up to MaxWindow.
    std::uint32_t lastMax = InitialWindow;
    Clock::time_point now = t0;
    std::vector<std::uint8_t> buf(MaxWindow);
    const std::string chunk(MaxFramePayload, 'y');
    for (int round = 0; round < 12; ++round) {
        // Server sends its whole window.
        for (;;) {
            auto n = p.server.Write(id, AsBytes(chunk));
            ASSERT_TRUE(n);
            if (*n == 0) {
                if (p.server.QueuedOutput() == 0) break;
                // Only the server's output moves here. The client's window updates are held back
                // until it has read, so the server sends one window per round and then stalls.
                ASSERT_TRUE(p.client.Receive(p.server.TakeOutput(), now));
            }
        }
        // With a round trip of 10 ms the limit is 40 ms, and even all twelve rounds together take
        // 12 ms.
        now += 1ms;  // well within 4 RTT of the previous grant
        while (*p.client.Read(id, buf, now) > 0) {}
        ASSERT_TRUE(p.server.Receive(p.client.TakeOutput(), now));
        const std::uint32_t max = *p.client.ReceiveWindowMax(id);
        EXPECT_GE(max, lastMax);
        EXPECT_LE(max, MaxWindow);
        lastMax = max;
    }
    EXPECT_EQ(lastMax, MaxWindow);

    // A slow reader (grants more than 4 RTT apart) keeps its window.
    auto slow = *p.client.Open();
    p.pump(now);
    for (int round = 0; round < 4; ++round) {
        for (;;) {
            auto n = p.server.Write(slow, AsBytes(chunk));
            ASSERT_TRUE(n);
            if (*n == 0) {
                if (p.server.QueuedOutput() == 0) break;
                ASSERT_TRUE(p.client.Receive(p.server.TakeOutput(), now));
            }
        }
        // One second is far beyond the 40 ms limit, so these grants refill the window without
        // doubling it.
        now += 1s;
        while (*p.client.Read(slow, buf, now) > 0) {}
        ASSERT_TRUE(p.server.Receive(p.client.TakeOutput(), now));
    }
    EXPECT_EQ(*p.client.ReceiveWindowMax(slow), InitialWindow);
}

TEST(SessionState, PingIsAnsweredAndMeasured)
{
    SessionState s{Role::Server};
    ASSERT_TRUE(s.Receive(frame(FrameType::Ping, flag::Syn, 0, 42), t0));
    auto out = headers(s.TakeOutput());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (FrameHeader{FrameType::Ping, flag::Ack, 0, 42}));

    const std::uint32_t v = s.Ping(t0);
    EXPECT_TRUE(s.PingOutstanding());
    // An answer with another value is ignored.
    ASSERT_TRUE(s.Receive(frame(FrameType::Ping, flag::Ack, 0, v + 1), t0 + 1ms));
    EXPECT_TRUE(s.PingOutstanding());
    ASSERT_TRUE(s.Receive(frame(FrameType::Ping, flag::Ack, 0, v), t0 + 5ms));
    EXPECT_FALSE(s.PingOutstanding());
    EXPECT_EQ(s.Rtt(), Clock::duration(5ms));
}

TEST(SessionState, GoAwayStopsNewStreams)
{
    Pair p;
    // Opened and pumped before the GoAway, so both sides know this stream when new ones become
    // forbidden.
    auto before = *p.client.Open();
    p.pump();
    p.server.GoAway(GoAwayCode::Normal);
    p.pump();
    auto refused = p.client.Open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), make_error_code(Errc::GoAway));
    // Existing streams go on.
    ASSERT_TRUE(p.client.Write(before, AsBytes("still")));
    p.pump();
    EXPECT_EQ(readAll(p.server, before), "still");
    // A SYN arriving after our GoAway is refused with RST.
    ASSERT_TRUE(p.server.Receive(frame(FrameType::WindowUpdate, flag::Syn, 99, 0), t0));
    auto out = headers(p.server.TakeOutput());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (FrameHeader{FrameType::WindowUpdate, flag::Rst, 99, 0}));
    // A GoAway with an error code ends the session.
    ASSERT_TRUE(p.client.Receive(frame(FrameType::GoAway, 0, 0, 1), t0));
    EXPECT_TRUE(p.client.Closed());
}

TEST(SessionState, StreamLimitRefusesWithReset)
{
    SessionState s{Role::Server};
    std::vector<std::uint8_t> in;
    for (std::uint32_t i = 0; i < MaxStreams; ++i) {
        // Yields the odd IDs 1, 3, 5 up to 2 * MaxStreams - 1, so the refused stream below takes
        // the next one, 2 * MaxStreams + 1.
        auto f = frame(FrameType::WindowUpdate, flag::Syn, 2 * i + 1, 0);
        in.insert(in.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(s.Receive(in, t0));
    (void)s.TakeOutput();
    EXPECT_EQ(s.StreamCount(), MaxStreams);
    // The SYN comes with a payload this time. Going over the limit costs the peer just this
    // stream: `Receive` still succeeds and the only reply is a reset.
    ASSERT_TRUE(s.Receive(frame(FrameType::Data, flag::Syn, 2 * MaxStreams + 1, 3, "abc"), t0));
    auto out = headers(s.TakeOutput());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, flag::Rst);
    EXPECT_EQ(s.StreamCount(), MaxStreams);
    // Streams opened locally count against the same limit as those the peer opened.
    auto open = s.Open();
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), make_error_code(Errc::TooManyStreams));
    // Releasing one makes room again.
    s.Release(1);
    EXPECT_TRUE(s.Open());
}

TEST(SessionState, HostileFramesCloseTheSession)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<std::uint8_t>> frames;
        Errc error;
    };
    // One byte more than a new stream may receive before a window update.
    const std::string big(InitialWindow + 1, 'z');
    // In the overflow case the stream starts with a send window of InitialWindow and gets 2^32 -
    // InitialWindow more. The sum is 2^32, one above the largest 32-bit value. The parity case
    // uses ID 2 because even IDs belong to the server, which is the side under test.
    const Case cases[] = {
        {"data beyond the window",
         {frame(FrameType::Data, flag::Syn, 1, InitialWindow + 1, big)},
         Errc::WindowExceeded},
        {"window update overflow",
         {frame(FrameType::WindowUpdate, flag::Syn, 1, 0xffffffffu - InitialWindow + 1)},
         Errc::WindowOverflow},
        {"SYN with our parity", {frame(FrameType::WindowUpdate, flag::Syn, 2, 0)}, Errc::ProtocolError},
        {"SYN on an open stream",
         {frame(FrameType::WindowUpdate, flag::Syn, 1, 0), frame(FrameType::WindowUpdate, flag::Syn, 1, 0)},
         Errc::ProtocolError},
        {"data on stream 0", {frame(FrameType::Data, 0, 0, 1, "a")}, Errc::ProtocolError},
        {"bad version", {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, Errc::BadVersion},
        {"bad type", {{0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, Errc::BadType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case, since an error closes it for good.
        SessionState s{Role::Server};
        Result<void> r;
        for (const auto& f : c.frames) {
            r = s.Receive(f, t0);
            if (!r) break;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), make_error_code(c.error));
        EXPECT_TRUE(s.Closed());
        // Output must remain available after the session has closed, or the GoAway could not be
        // sent.
        auto out = headers(s.TakeOutput());
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().type, FrameType::GoAway) << "the peer is told why";
        EXPECT_NE(out.back().length, 0u);
    }
}

TEST(SessionState, PeerThatDoesNotReadFillsTheQueueAndIsDropped)
{
    SessionState s{Role::Server};
    const auto ping = frame(FrameType::Ping, flag::Syn, 0, 1);
    Result<void> r;
    std::size_t pings = 0;
    // Each ping queues an answer that nobody takes. The cap of 100000 ends the loop even if the
    // queue limit never triggers, and the assertion after it then fails.
    while (r && pings < 100000) {
        r = s.Receive(ping, t0);
        ++pings;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(Errc::SendQueueFull));
    // The queue may pass its limit by at most two frames that consist of a bare header.
    EXPECT_LE(s.QueuedOutput(), MaxQueuedOutput + 2 * HeaderSize);
}

TEST(SessionState, CloseResetsEveryStream)
{
    Pair p;
    auto a = *p.client.Open();
    auto b = *p.client.Open();
    ASSERT_TRUE(p.client.Write(a, AsBytes("buffered")));
    p.pump();
    // Nothing is pumped afterwards, so the reads below see the server's own state. Stream `a`
    // holds unread data and `b` does not, yet both must report the reset: closing drops what was
    // buffered.
    p.server.Close(Error(make_error_code(Errc::SessionClosed)));
    std::array<std::uint8_t, 8> buf{};
    for (std::uint32_t id : {a, b}) {
        auto r = p.server.Read(id, buf, t0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "stream reset");
    }
    EXPECT_FALSE(p.server.Open());
}

TEST(SessionState, FramesForForgottenStreamsAreDropped)
{
    SessionState s{Role::Server};
    // ID 7 was never opened here, and without a SYN the frame does not open it. Its three payload
    // bytes still have to be consumed, or the next frame would be parsed from the wrong position.
    ASSERT_TRUE(s.Receive(frame(FrameType::Data, 0, 7, 3, "abc"), t0));
    ASSERT_TRUE(s.Receive(frame(FrameType::WindowUpdate, flag::Fin, 7, 10), t0));
    EXPECT_EQ(s.StreamCount(), 0u);
    EXPECT_TRUE(s.TakeEvents().empty());
}

}  // namespace
}  // namespace p2p::yamux
