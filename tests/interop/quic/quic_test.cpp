// The host dialling QUIC against real peers: js-libp2p (QUIC v1 only) and a Go peer on quic-go
// that speaks v1 and draft-29. The version an address names is the one negotiated and carries a
// ping; a peer without it answers at once with version negotiation; every refused handshake, a
// silent port and a peer flooding streams end the way they should, with the reason in the error.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/host/host.hpp"
#include "tests/interop/dialHelpers.hpp"
#include "tests/p2p/host/hostFixture.hpp"
#include "tests/support/jsPeer.hpp"

namespace p2p {
namespace {

using namespace hosttest;
using namespace interoptest;
using testing_support::JsLineTimeout;
using testing_support::JsonField;
using testing_support::JsPeer;

// A peer under test: its process, its peer ID and its addresses by form ("/quic-v1", "/quic").
struct QuicPeer
{
    std::unique_ptr<JsPeer> process;
    PeerId id;
    std::string v1, draft29;  // full addresses; draft29 empty for js
};

std::unique_ptr<QuicPeer> startGo(std::vector<std::string> args = {})
{
    args.insert(args.begin(), VAPLO_GO_QUICPEER);
    auto p = std::make_unique<QuicPeer>();
    p->process.reset(new JsPeer(JsPeer::Exec(args)));
    if (!p->process->Started()) return nullptr;
    auto ready = p->process->WaitFor("ready ", JsLineTimeout);
    std::smatch m;
    if (!ready || !std::regex_search(*ready, m, std::regex("ready (\\S+) (\\S+)"))) return nullptr;
    p->v1 = m[1];
    p->draft29 = m[2];
    auto id = PeerId::Parse(p->v1.substr(p->v1.rfind('/') + 1));
    if (!id) return nullptr;
    p->id = *id;
    return p;
}

std::unique_ptr<QuicPeer> startJs()
{
    auto p = std::make_unique<QuicPeer>();
    p->process = std::make_unique<JsPeer>(VAPLO_JS_PEER_DIR, std::vector<std::string>{"--quic"});
    if (!p->process->Started()) return nullptr;
    auto ready = p->process->WaitFor("\"ready\"", JsLineTimeout);
    auto info = ready ? testing_support::ReadyPeer(*ready, "/quic-v1/") : std::nullopt;
    if (!info || info->Addrs.empty()) return nullptr;
    p->id = info->ID;
    p->v1 = info->Addrs[0].String() + "/p2p/" + info->ID.String();
    // js has no draft-29: the same port asked for it.
    p->draft29 = std::regex_replace(p->v1, std::regex("/quic-v1/"), "/quic/");
    return p;
}

TEST(Quic, EachVersionNegotiatedAndCarriesAPing)
{
    struct Case
    {
        const char* name;
        bool go;
        bool draft29;
        const char* version;  // as the Go peer reports it; empty: js, or a failure
        const char* error;    // empty: the dial works
    };
    const Case cases[] = {
        {"draft-29 to Go", true, true, "0xff00001d", ""},
        {"v1 to Go", true, false, "0x00000001", ""},
        {"v1 to js", false, false, "", ""},
        {"draft-29 to js", false, true, "",
         "quic: version negotiation failed: we offered 0xff00001d (quic), the peer supports [0x00000001]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = c.go ? startGo() : startJs();
        ASSERT_TRUE(peer);
        auto host = MakeLoopbackHost();
        ASSERT_TRUE(host);
        const auto started = Clock::now();
        auto connected =
            RunOn(*host, host->Connect(PeerInfo{peer->id, {ParseAddr(c.draft29 ? peer->draft29 : peer->v1)}}));
        if (*c.error) {
            ASSERT_FALSE(connected);
            std::printf("[ quic ] %s: %s\n", c.name, connected.error().Message().c_str());
            EXPECT_NE(connected.error().Message().find(c.error), std::string::npos) << connected.error().Message();
            // The peer's answer ends the attempt, long before the address's time limit.
            EXPECT_LT(Clock::now() - started, 3s);
        } else {
            ASSERT_TRUE(connected) << connected.error().Message();
            if (c.go) {
                auto line = peer->process->WaitFor("connected ", JsLineTimeout);
                ASSERT_TRUE(line);
                EXPECT_NE(line->find(std::string("version=") + c.version), std::string::npos) << *line;
                EXPECT_NE(line->find("peer=" + host->ID().String()), std::string::npos) << *line;
            } else {
                // Identify ran both ways over QUIC.
                ASSERT_TRUE(host->AgentVersion(peer->id));
                EXPECT_NE(host->AgentVersion(peer->id)->find("js-libp2p"), std::string::npos);
            }
            auto rtt = RunOn(*host, PingOver(*host, peer->id));
            EXPECT_TRUE(rtt) << rtt.error().Message();
        }
        EXPECT_TRUE(host->Close());
        EXPECT_EQ(peer->process->Stop(), 0);
    }
}

TEST(Quic, RefusedHandshakesAndSilentPortsFailWithTheirReason)
{
    const auto strangerKey = PrivateKey::Generate();
    ASSERT_TRUE(strangerKey);
    const auto stranger = PeerId::FromPublicKey(strangerKey->GetPublic());
    ASSERT_TRUE(stranger);
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        bool expectStranger;
        const char* error;
    };
    const Case cases[] = {
        {"another peer answers", {}, true, "tls: peer ID mismatch"},
        {"no libp2p extension", {"-cert", "noext"}, false, "tls: libp2p extension missing"},
        {"bad identity signature", {"-cert", "badsig"}, false, "tls: invalid identity signature"},
        // Loopback is private: the attempt's limit is 5 s.
        {"silent port", {"-silent"}, false, "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = startGo(c.args);
        ASSERT_TRUE(peer);
        auto host = MakeLoopbackHost();
        ASSERT_TRUE(host);
        const PeerId target = c.expectStranger ? *stranger : peer->id;
        const auto started = Clock::now();
        // The address without its /p2p/ part, which would name the peer that answers.
        const std::string bare = peer->v1.substr(0, peer->v1.find("/p2p/"));
        auto connected = RunOn(*host, host->Connect(PeerInfo{target, {ParseAddr(bare)}}));
        ASSERT_FALSE(connected);
        const std::string message = connected.error().Message();
        std::printf("[ quic ] %s: %s\n", c.name, message.c_str());
        EXPECT_TRUE(message.starts_with("failed to dial " + target.String() + ":")) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_LT(Clock::now() - started, 8s);
        EXPECT_FALSE(host->Peerstore().IsConnected(peer->id));
        EXPECT_TRUE(host->Close());
        EXPECT_EQ(peer->process->Stop(), 0);
    }
}

// A peer that opens streams as fast as it can gets no more than our stream credit, and the
// connection still serves us afterwards.
TEST(Quic, StreamFloodStopsAtOurCredit)
{
    auto peer = startGo({"-flood", "1000"});
    ASSERT_TRUE(peer);
    auto host = MakeLoopbackHost();
    ASSERT_TRUE(host);
    auto connected = RunOn(*host, host->Connect(PeerInfo{peer->id, {ParseAddr(peer->v1)}}));
    ASSERT_TRUE(connected) << connected.error().Message();
    auto flood = peer->process->WaitFor("flood ", JsLineTimeout);
    ASSERT_TRUE(flood);
    EXPECT_NE(flood->find("opened=256 blocked=744"), std::string::npos) << *flood;
    auto rtt = RunOn(*host, PingOver(*host, peer->id));
    EXPECT_TRUE(rtt) << rtt.error().Message();
    EXPECT_TRUE(host->Close());
    EXPECT_EQ(peer->process->Stop(), 0);
}

}  // namespace
}  // namespace p2p
