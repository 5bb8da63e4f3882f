// Streams between our host and js-libp2p peers, in both dial directions, over Noise, over TLS
// and with a js peer that offers TLS only: several streams at once each way carrying SHA-256
// checked data, half-close, resets from either side that leave the connection up, and the end of
// every stream when either side closes the connection. Also dials that name the wrong peer.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/crypto/random.hpp"
#include "p2p/crypto/sha256.hpp"
#include "p2p/host/host.hpp"
#include "tests/p2p/host/hostFixture.hpp"
#include "tests/support/jsPeer.hpp"

#ifndef VAPLO_JS_PEER_DIR
#define VAPLO_JS_PEER_DIR ""
#endif

namespace {

using namespace hosttest;
using testing_support::JsLineTimeout;
using testing_support::JsonField;
using testing_support::JsPeer;
using testing_support::ReadyPeer;

// Read to the end of the opener's writes, answered with the SHA-256 of it as 64 hex characters.
constexpr std::string_view Sha256Protocol = "/sha256/1.0.0";
constexpr std::size_t StreamsEachWay = 4;
constexpr std::size_t BytesPerStream = 1024 * 1024;

std::vector<std::string> one(std::string_view p) { return std::vector<std::string>(1, std::string(p)); }

// The peer a js process announced in its "ready" line, at its first full address containing
// `part`; nothing, with a failure recorded, when it did not start or announced no such address.
std::optional<p2p::PeerInfo> takeReadyPeer(JsPeer& js, const std::string& part = "")
{
    auto ready = js.Started() ? js.Take("\"ready\"", JsLineTimeout) : std::nullopt;
    auto info = ready ? ReadyPeer(*ready, part) : std::nullopt;
    if (!info) ADD_FAILURE() << "no ready line with a full address from the js peer: " << ready.value_or("");
    return info;
}

std::string hexDigest(std::span<const std::uint8_t> data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : p2p::crypto::Sha256(data)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Texts that tasks on the network thread report to the test thread.
class Log
{
public:
    void Add(std::string s)
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(s));
    }
    std::vector<std::string> Items() const
    {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t Size() const { return Items().size(); }
    std::size_t Count(const std::string& s) const
    {
        auto items = Items();
        return static_cast<std::size_t>(std::count(items.begin(), items.end(), s));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> items_;
};

// What our "/sha256/1.0.0" handler saw.
struct SinkLog
{
    Log opened;
    Log digests;  // one per stream read to its end
    Log errors;   // one per stream that failed first: the error's text
};

p2p::Task<void> sink(std::shared_ptr<SinkLog> log, p2p::StreamPtr s)
{
    log->opened.Add("open");
    std::vector<std::uint8_t> data;
    std::uint8_t buf[16384];
    for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n) {
            if (n.error() == make_error_code(p2p::StreamErrc::Eof)) break;
            log->errors.Add(n.error().Message());
            co_return;
        }
        data.insert(data.end(), buf, buf + *n);
    }
    // The remote closed its side; ours is still open for the answer.
    const std::string digest = hexDigest(data);
    auto wrote = co_await WriteText(s, digest);
    if (!wrote) {
        log->digests.Add("answer failed: " + wrote.error().Message());
        co_return;
    }
    auto closed = co_await s->CloseWrite();
    log->digests.Add(closed ? digest : "close failed: " + closed.error().Message());
}

// Sends `size` random bytes on a new sha256 stream, half-closes and checks the digest that comes
// back: "ok" or what went wrong.
p2p::Task<std::string> sendOne(p2p::Host* host, p2p::PeerId peer, std::size_t size)
{
    auto s = co_await host->NewStream(peer, one(Sha256Protocol));
    if (!s) co_return "open: " + s.error().Message();
    std::vector<std::uint8_t> data(size);
    if (!p2p::crypto::SecureRandom(data)) co_return "no random bytes";
    auto wrote = co_await (*s)->Write(data);
    if (!wrote) co_return "write: " + wrote.error().Message();
    auto closed = co_await (*s)->CloseWrite();
    if (!closed) co_return "close: " + closed.error().Message();
    std::string end;
    const std::string reply = co_await ReadAll(*s, &end);
    if (end != "EOF") co_return "read ended with " + end;
    if (reply != hexDigest(data)) co_return "digest mismatch: " + reply;
    co_return "ok";
}

p2p::Task<void> sendInto(p2p::Host* host, p2p::PeerId peer, std::size_t size, std::shared_ptr<Log> out)
{
    out->Add(co_await sendOne(host, peer, size));
}

// Opens a sha256 stream, writes a little and keeps it open; `ends` gets how its read ended.
p2p::Task<void> holdOne(p2p::Host* host, p2p::PeerId peer, std::shared_ptr<Log> opened, std::shared_ptr<Log> ends)
{
    auto s = co_await host->NewStream(peer, one(Sha256Protocol));
    if (!s) {
        ends->Add("open: " + s.error().Message());
        co_return;
    }
    auto wrote = co_await WriteText(*s, "held");
    opened->Add(wrote ? "ok" : wrote.error().Message());
    std::string end;
    (void)co_await ReadAll(*s, &end);
    ends->Add(end);
}

// Starts n copies of a task on the host's network thread (each joins the host's task group).
template <typename Make>
p2p::Task<bool> startEach(p2p::Host* host, std::size_t n, Make make)
{
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) all = host->Spawn(make()) && all;
    co_return all;
}

p2p::Task<p2p::Result<p2p::StreamPtr>> openAndWrite(p2p::Host* host, p2p::PeerId peer)
{
    auto s = co_await host->NewStream(peer, one(Sha256Protocol));
    if (!s) co_return s.error();
    auto wrote = co_await WriteText(*s, "about to reset");
    if (!wrote) co_return wrote.error();
    co_return *s;
}

p2p::Task<bool> reset(p2p::StreamPtr s)
{
    s->Reset();
    co_return true;
}

struct Case
{
    const char* name;
    const char* jsSecurity;   // peer.mjs --security
    const char* ourSecurity;  // our host's only protocol; empty: the defaults
    const char* negotiated;
    bool weDial;
    // Over QUIC (we dial js's /quic-v1 address), which js reports as its own encryption and
    // multiplexer; else TCP with yamux.
    bool quic = false;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class JsStreams : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        const Case& c = GetParam();
        auto options = LoopbackOptions();
        if (*c.ourSecurity) options.security.push_back(c.ourSecurity);
        auto h = p2p::Host::Create(options);
        ASSERT_TRUE(h) << h.error().Message();
        host_ = *h;
        host_->SetStreamHandler(std::string(Sha256Protocol),
                                [log = sink_](p2p::StreamPtr s) { return sink(log, std::move(s)); });
    }
    void TearDown() override
    {
        if (host_) {
            EXPECT_TRUE(host_->Close());
        }
    }

    std::string ourFullAddr() { return LoopbackAddr(*host_).String() + "/p2p/" + host_->ID().String(); }
    p2p::Host* host() { return host_.get(); }

    p2p::HostPtr host_;
    std::shared_ptr<SinkLog> sink_ = std::make_shared<SinkLog>();
};

TEST_P(JsStreams, ConcurrentStreamsHalfCloseResetAndClose)
{
    const Case& c = GetParam();
    std::vector<std::string> args{"--security", c.jsSecurity};
    if (c.quic) args.push_back("--quic");
    JsPeer js(VAPLO_JS_PEER_DIR, args);
    auto info = takeReadyPeer(js, c.quic ? "/quic-v1/" : "");
    ASSERT_TRUE(info);
    const p2p::PeerId jsId = info->ID;
    const std::string ourId = host_->ID().String();

    // Connect, and check what both sides agreed on.
    if (c.weDial) {
        auto connected = RunOn(*host_, host_->Connect(*info));
        ASSERT_TRUE(connected) << connected.error().Message();
    } else {
        js.Send("dial " + ourFullAddr());
        auto connected = js.Take("\"connected\"", JsLineTimeout);
        ASSERT_TRUE(connected);
        ASSERT_TRUE(WaitFor([&] { return host_->AgentVersion(jsId).has_value(); }));
    }
    js.Send("conns " + ourId);
    auto conns = js.Take("\"conns\"", JsLineTimeout);
    ASSERT_TRUE(conns);
    EXPECT_NE(conns->find("\"n\":1"), std::string::npos) << *conns;
    EXPECT_EQ(JsonField(*conns, "encryption"), c.negotiated) << *conns;
    EXPECT_EQ(JsonField(*conns, "multiplexer"), c.quic ? "quic" : "/yamux/1.0.0") << *conns;

    // StreamsEachWay streams each way at once. The opener half-closes after its data; the other
    // side reads to the end and only then answers the digest, which the opener compares with
    // its own: data both ways, checked on both sides.
    auto sent = std::make_shared<Log>();
    ASSERT_TRUE(RunOn(*host_, startEach(host(), StreamsEachWay,
                                        [h = host(), jsId, sent] { return sendInto(h, jsId, BytesPerStream, sent); })));
    js.Send("send " + ourFullAddr() + " " + std::to_string(StreamsEachWay) + " " + std::to_string(BytesPerStream));
    auto jsSent = js.Take("\"event\":\"send\"", JsLineTimeout);
    ASSERT_TRUE(jsSent);
    EXPECT_NE(jsSent->find("\"ok\":" + std::to_string(StreamsEachWay)), std::string::npos) << *jsSent;
    ASSERT_TRUE(WaitFor([&] { return sent->Size() == StreamsEachWay; }, JsLineTimeout));
    EXPECT_EQ(sent->Count("ok"), StreamsEachWay) << testing::PrintToString(sent->Items());
    // js may have its digests before our handlers record theirs (they do after closing).
    EXPECT_TRUE(WaitFor([&] { return sink_->digests.Size() == StreamsEachWay; }, JsLineTimeout));
    EXPECT_EQ(sink_->errors.Size(), 0u);
    for (std::size_t i = 0; i < StreamsEachWay; ++i) {
        auto jsRead = js.Take("\"event\":\"sink\"", JsLineTimeout);
        ASSERT_TRUE(jsRead);
        EXPECT_NE(jsRead->find("\"bytes\":" + std::to_string(BytesPerStream)), std::string::npos) << *jsRead;
        ASSERT_TRUE(js.Take("\"event\":\"sink-open\"", JsLineTimeout));
    }

    // js resets a stream: our handler's read fails with "stream reset".
    js.Send("reset " + ourFullAddr());
    ASSERT_TRUE(js.Take("\"event\":\"reset\"", JsLineTimeout));
    ASSERT_TRUE(WaitFor([&] { return sink_->errors.Size() == 1; }, JsLineTimeout));
    EXPECT_EQ(sink_->errors.Items()[0], "stream reset");

    // We reset a stream: js's handler sees its stream fail.
    auto toReset = RunOn(*host_, openAndWrite(host(), jsId));
    ASSERT_TRUE(toReset) << toReset.error().Message();
    ASSERT_TRUE(js.Take("\"event\":\"sink-open\"", JsLineTimeout));
    RunOn(*host_, reset(*toReset));
    auto jsReset = js.Take("\"event\":\"sink-error\"", JsLineTimeout);
    ASSERT_TRUE(jsReset);
    // js's QUIC streams report the peer's reset as a plain error of their own wording.
    if (!c.quic) EXPECT_EQ(JsonField(*jsReset, "name"), "StreamResetError") << *jsReset;

    // The connection survived both resets: the same one carries new streams each way.
    auto more = std::make_shared<Log>();
    ASSERT_TRUE(
        RunOn(*host_, startEach(host(), 1, [h = host(), jsId, more] { return sendInto(h, jsId, 100000, more); })));
    js.Send("send " + ourFullAddr() + " 1 100000");
    auto jsMore = js.Take("\"event\":\"send\"", JsLineTimeout);
    ASSERT_TRUE(jsMore);
    EXPECT_NE(jsMore->find("\"ok\":1"), std::string::npos) << *jsMore;
    ASSERT_TRUE(WaitFor([&] { return more->Size() == 1; }, JsLineTimeout));
    EXPECT_EQ(more->Items()[0], "ok");
    ASSERT_TRUE(js.Take("\"event\":\"sink\"", JsLineTimeout));
    ASSERT_TRUE(js.Take("\"event\":\"sink-open\"", JsLineTimeout));
    js.Send("conns " + ourId);
    conns = js.Take("\"conns\"", JsLineTimeout);
    ASSERT_TRUE(conns);
    EXPECT_NE(conns->find("\"n\":1"), std::string::npos) << *conns;

    // Two streams each way stay open; then the dialer closes the connection.
    js.Send("hold " + ourFullAddr() + " 2");
    ASSERT_TRUE(js.Take("\"holding\"", JsLineTimeout));
    auto heldOpen = std::make_shared<Log>();
    auto heldEnds = std::make_shared<Log>();
    ASSERT_TRUE(RunOn(*host_, startEach(host(), 2, [h = host(), jsId, heldOpen, heldEnds] {
        return holdOne(h, jsId, heldOpen, heldEnds);
    })));
    ASSERT_TRUE(
        WaitFor([&] { return heldOpen->Size() == 2 && sink_->opened.Size() == StreamsEachWay + 4; }, JsLineTimeout));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(js.Take("\"event\":\"sink-open\"", JsLineTimeout));

    if (c.weDial) {
        // Closing our host closes the connection: our reads fail with "stream reset" at once.
        ASSERT_TRUE(host_->Close());
    } else {
        // js aborts its connection; our streams end the same way.
        js.Send("hangup " + ourId + " abort");
        auto hungUp = js.Take("\"hangup\"", JsLineTimeout);
        ASSERT_TRUE(hungUp);
        EXPECT_NE(hungUp->find("\"n\":1"), std::string::npos) << *hungUp;
    }
    ASSERT_TRUE(WaitFor([&] { return heldEnds->Size() == 2 && sink_->errors.Size() == 3; }, JsLineTimeout));
    EXPECT_EQ(heldEnds->Count("stream reset"), 2u) << testing::PrintToString(heldEnds->Items());
    EXPECT_EQ(sink_->errors.Count("stream reset"), 3u) << testing::PrintToString(sink_->errors.Items());
    // On the js side, its two streams to us and its two handlers of ours end with an error:
    // when we closed, a reset (not the clean end a closed connection would otherwise mean to
    // js); when js aborted, its own abort. js's QUIC streams read a peer's reset as their end, so
    // over QUIC only the end itself is certain.
    for (int i = 0; i < 2; ++i) {
        auto end = js.Take("\"event\":\"held-end\"", JsLineTimeout);
        ASSERT_TRUE(end);
        auto handler = js.Take("\"event\":\"sink-error\"", JsLineTimeout);
        ASSERT_TRUE(handler);
        if (c.quic) continue;
        EXPECT_EQ(JsonField(*end, "how"), "error") << *end;
        if (c.weDial) {
            EXPECT_EQ(JsonField(*end, "name"), "StreamResetError") << *end;
            EXPECT_EQ(JsonField(*handler, "name"), "StreamResetError") << *handler;
        }
    }
    EXPECT_TRUE(js.Take("peer:disconnect", JsLineTimeout));
    if (!c.weDial) {
        EXPECT_TRUE(WaitFor([&] { return !host_->Peerstore().IsConnected(jsId); }));
    }
    EXPECT_EQ(js.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Security, JsStreams,
                         ::testing::Values(Case{"WeDialNoise", "noise,tls", "/noise", "/noise", true},
                                           Case{"JsDialsNoise", "noise,tls", "/noise", "/noise", false},
                                           Case{"WeDialTls", "noise,tls", "/tls/1.0.0", "/tls/1.0.0", true},
                                           Case{"JsDialsTls", "noise,tls", "/tls/1.0.0", "/tls/1.0.0", false},
                                           Case{"WeDialTlsOnlyJs", "tls", "", "/tls/1.0.0", true},
                                           Case{"TlsOnlyJsDialsUs", "tls", "", "/tls/1.0.0", false},
                                           Case{"WeDialQuic", "noise,tls", "", "native", true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A dial that names another peer than the one that answers fails at the dialer, and neither side
// keeps a connection: we dial js, then js dials us, for each security protocol.
TEST(JsWrongPeer, DialerRefusesAndNeitherSideKeepsAConnection)
{
    struct Security
    {
        const char* js;
        const char* ours;
        const char* ourError;
    };
    const Security securities[] = {{"noise", "/noise", "noise: peer ID mismatch"},
                                   {"tls", "/tls/1.0.0", "tls: peer ID mismatch"}};
    const auto strangerKey = p2p::PrivateKey::Generate();
    ASSERT_TRUE(strangerKey);
    const auto stranger = p2p::PeerId::FromPublicKey(strangerKey->GetPublic());
    ASSERT_TRUE(stranger);
    for (const Security& c : securities) {
        SCOPED_TRACE(c.js);
        auto options = LoopbackOptions();
        options.security.push_back(c.ours);
        auto host = p2p::Host::Create(options);
        ASSERT_TRUE(host) << host.error().Message();
        JsPeer js(VAPLO_JS_PEER_DIR, {"--security", c.js});
        auto info = takeReadyPeer(js);
        ASSERT_TRUE(info);
        const p2p::PeerId jsId = info->ID;
        const std::string ourId = (*host)->ID().String();

        // We dial js's address expecting the stranger.
        p2p::PeerInfo wrong{*stranger, info->Addrs};
        auto dialed = RunOn(**host, (*host)->Connect(wrong));
        ASSERT_FALSE(dialed);
        EXPECT_NE(dialed.error().Message().find(c.ourError), std::string::npos) << dialed.error().Message();
        EXPECT_FALSE((*host)->Peerstore().IsConnected(jsId));
        js.Send("conns " + ourId);
        auto conns = js.Take("\"conns\"", JsLineTimeout);
        ASSERT_TRUE(conns);
        EXPECT_NE(conns->find("\"n\":0"), std::string::npos) << *conns;

        // js dials us expecting the stranger.
        js.Send("dial " + LoopbackAddr(**host).String() + "/p2p/" + stranger->String());
        auto refused = js.Take("\"command\":\"dial\"", JsLineTimeout);
        ASSERT_TRUE(refused);
        std::printf("[ js   ] %s\n", refused->c_str());
        // A TLS 1.3 listener may finish its side before the dialer refuses; the connection then
        // ends as soon as the dialer drops it.
        EXPECT_TRUE(WaitFor([&] { return !(*host)->Peerstore().IsConnected(jsId); }));
        js.Send("conns " + ourId);
        conns = js.Take("\"conns\"", JsLineTimeout);
        ASSERT_TRUE(conns);
        EXPECT_NE(conns->find("\"n\":0"), std::string::npos) << *conns;

        EXPECT_TRUE((*host)->Close());
        EXPECT_EQ(js.Stop(), 0);
    }
}

}  // namespace
