// Interop of the whole host with js-libp2p peers: each side dials the other over Noise and over
// TLS; identify both ways, ping both ways, an echo stream both ways.
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/host/host.hpp"
#include "p2p/protocol/ping/ping.hpp"
#include "tests/p2p/host/hostFixture.hpp"
#include "tests/support/jsPeer.hpp"

namespace {

using namespace hosttest;
using testing_support::JsonField;
using testing_support::JsPeer;

constexpr auto lineTimeout = 20s;

std::vector<std::string> one(std::string p) { return std::vector<std::string>(1, std::move(p)); }

p2p::Task<std::string> echoOver(p2p::Host& host, p2p::PeerId peer, std::string text)
{
    auto s = co_await host.NewStream(peer, one(std::string(EchoProtocol)));
    if (!s) co_return "error: " + s.error().Message();
    auto written = co_await WriteText(*s, text);
    if (!written) co_return "write failed";
    (void)co_await (*s)->CloseWrite();
    co_return co_await ReadAll(*s);
}

p2p::Task<std::string> pingOver(p2p::Host& host, p2p::PeerId peer)
{
    auto s = co_await host.NewStream(peer, one(std::string(p2p::ping::ProtocolId)));
    if (!s) co_return "error: " + s.error().Message();
    auto rtt = co_await p2p::ping::Ping(*s);
    if (!rtt) co_return "error: " + rtt.error().Message();
    (*s)->Reset();
    co_return "ok";
}

class HostInterop : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        auto h = p2p::Host::Create(LoopbackOptions());
        ASSERT_TRUE(h) << h.error().Message();
        host_ = *h;
        host_->SetStreamHandler(std::string(EchoProtocol), [](p2p::StreamPtr s) { return echo(std::move(s)); });
    }
    void TearDown() override
    {
        if (host_) {
            EXPECT_TRUE(host_->Close());
        }
    }

    std::string ourFullAddr() { return LoopbackAddr(*host_).String() + "/p2p/" + host_->ID().String(); }

    // What js learnt of us by identify. Its identify may still be under way when the connection
    // shows, so ask again until it holds our agent version and record.
    void expectJsKnowsUs(JsPeer& js)
    {
        std::optional<std::string> line;
        for (int i = 0; i < 50; ++i) {
            js.Send("peer " + host_->ID().String());
            line = js.WaitFor("\"peer\"", lineTimeout);
            ASSERT_TRUE(line);
            if (JsonField(*line, "agent").starts_with("vaplo@") && line->find("\"record\":true") != std::string::npos)
                break;
            std::this_thread::sleep_for(100ms);
        }
        for (std::string_view p : {"/echo/1.0.0", "/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0"}) {
            std::string quoted = "\"";
            quoted += p;
            quoted += '"';
            EXPECT_NE(line->find(quoted), std::string::npos) << p << " in " << *line;
        }
        EXPECT_TRUE(JsonField(*line, "agent").starts_with("vaplo@")) << *line;
        EXPECT_NE(line->find("\"record\":true"), std::string::npos) << "js took our signed peer record: " << *line;
        EXPECT_NE(line->find(LoopbackAddr(*host_).String()), std::string::npos) << *line;
    }

    // Dials the address js printed when ready; nothing when js did not start or the dial failed.
    std::optional<p2p::PeerInfo> connectToJs(JsPeer& js)
    {
        auto ready = js.Started() ? js.WaitFor("\"ready\"", lineTimeout) : std::nullopt;
        if (!ready) {
            ADD_FAILURE() << "js peer not ready";
            return std::nullopt;
        }
        auto info = testing_support::ReadyPeer(*ready);
        if (!info) {
            ADD_FAILURE() << "no full address in " << *ready;
            return std::nullopt;
        }
        auto connected = RunOn(*host_, host_->Connect(*info));
        if (!connected) {
            ADD_FAILURE() << connected.error().Message();
            return std::nullopt;
        }
        return *info;
    }

    // What we learnt of js by identify.
    void expectWeKnowJs(const p2p::PeerId& js)
    {
        ASSERT_TRUE(WaitFor([&] { return host_->AgentVersion(js).has_value(); }));
        EXPECT_NE(host_->AgentVersion(js)->find("js-libp2p"), std::string::npos) << *host_->AgentVersion(js);
        auto protos = host_->Peerstore().Protocols(js);
        EXPECT_NE(std::find(protos.begin(), protos.end(), "/echo/1.0.0"), protos.end());
        EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/ping/1.0.0"), protos.end());
        EXPECT_TRUE(host_->Peerstore().PubKey(js).has_value());
        EXPECT_FALSE(host_->Peerstore().Addrs(js).empty());
    }

    // Echo and ping in both directions over the open connection.
    void exchange(JsPeer& js, const p2p::PeerId& jsId)
    {
        js.Send("echo " + ourFullAddr() + " hello from js");
        auto reply = js.WaitFor("\"echo\"", lineTimeout);
        ASSERT_TRUE(reply);
        EXPECT_EQ(JsonField(*reply, "reply"), "hello from js");
        js.Send("ping " + ourFullAddr());
        auto ping = js.WaitFor("\"ping\"", lineTimeout);
        ASSERT_TRUE(ping);
        EXPECT_NE(ping->find("\"ms\""), std::string::npos) << *ping;

        EXPECT_EQ(RunOn(*host_, echoOver(*host_, jsId, "hello from us")), "hello from us");
        EXPECT_EQ(RunOn(*host_, pingOver(*host_, jsId)), "ok");
    }

    p2p::HostPtr host_;
};

#ifndef VAPLO_JS_PEER_DIR
#define VAPLO_JS_PEER_DIR ""
#endif

TEST_P(HostInterop, JsDialsUs)
{
    JsPeer js(VAPLO_JS_PEER_DIR, {"--security", GetParam()});
    ASSERT_TRUE(js.Started());
    auto ready = js.WaitFor("\"ready\"", lineTimeout);
    ASSERT_TRUE(ready);
    auto jsId = p2p::PeerId::Parse(JsonField(*ready, "peerId"));
    ASSERT_TRUE(jsId);

    js.Send("dial " + ourFullAddr());
    auto connected = js.WaitFor("\"connected\"", lineTimeout);
    ASSERT_TRUE(connected);
    expectWeKnowJs(*jsId);
    expectJsKnowsUs(js);
    exchange(js, *jsId);

    // Closing our host ends the connection at js.
    ASSERT_TRUE(host_->Close());
    EXPECT_TRUE(js.WaitFor("peer:disconnect", lineTimeout));
    host_.reset();
    EXPECT_EQ(js.Stop(), 0);
}

TEST_P(HostInterop, WeDialJs)
{
    JsPeer js(VAPLO_JS_PEER_DIR, {"--security", GetParam()});
    auto info = connectToJs(js);
    ASSERT_TRUE(info);
    // Connect returns after identify: nothing to wait for.
    EXPECT_TRUE(host_->AgentVersion(info->ID).has_value());
    expectWeKnowJs(info->ID);
    // js asked us too.
    ASSERT_TRUE(js.WaitFor("peer:connect", lineTimeout));
    expectJsKnowsUs(js);
    exchange(js, info->ID);
    EXPECT_EQ(js.Stop(), 0);
}

// Changes after the first identify travel by push, each way.
TEST_P(HostInterop, PushedChangesReachTheOtherSide)
{
    JsPeer js(VAPLO_JS_PEER_DIR, {"--security", GetParam()});
    auto info = connectToJs(js);
    ASSERT_TRUE(info);

    js.Send("handle /late/js/1.0.0");
    ASSERT_TRUE(js.WaitFor("\"handled\"", lineTimeout));
    EXPECT_TRUE(WaitFor([&] {
        auto p = host_->Peerstore().Protocols(info->ID);
        return std::find(p.begin(), p.end(), "/late/js/1.0.0") != p.end();
    })) << "js's push reached our peer store";

    host_->SetStreamHandler("/late/us/1.0.0", [](p2p::StreamPtr s) { return echo(std::move(s)); });
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        js.Send("peer " + host_->ID().String());
        auto line = js.WaitFor("\"peer\"", lineTimeout);
        ASSERT_TRUE(line);
        seen = line->find("\"/late/us/1.0.0\"") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(seen) << "our push reached js";
    EXPECT_EQ(js.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Security, HostInterop, ::testing::Values("noise", "tls"));

}  // namespace
