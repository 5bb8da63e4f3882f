// The host dialling WebTransport against js-libp2p listening inside Deno (wt-listener.mjs). A
// session carries identify both ways and streams opened from either side; a dial is refused when
// the certificate's hash is not the address's, when the server's Noise payload leaves the hash out,
// when the address has none, when the server answers the CONNECT with 404, when its SETTINGS offer
// no WebTransport, and when its certificate is valid for too long.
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
#include "tests/support/streamText.hpp"

namespace p2p {
namespace {

using namespace hosttest;
using namespace interoptest;
using testing_support::JsLineTimeout;
using testing_support::JsPeer;

constexpr const char* EchoProtocol = "/echo/1.0.0";

struct Listener
{
    std::unique_ptr<JsPeer> process;
    PeerId id;
    std::string addr;  // the full address it announced, /p2p/ included
};

std::unique_ptr<Listener> startListener(const std::vector<std::string>& flags = {})
{
    const std::string dir = VAPLO_JS_PEER_DIR;
    std::vector<std::string> argv{dir + "/node_modules/@deno/linux-x64-glibc/deno", "run", "-A", "--unstable-net",
                                  dir + "/wt-listener.mjs"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto l = std::make_unique<Listener>();
    l->process.reset(new JsPeer(JsPeer::Exec(argv)));
    if (!l->process->Started()) return nullptr;
    auto ready = l->process->WaitFor("\"ready\"", JsLineTimeout);
    auto info = ready ? testing_support::ReadyPeer(*ready, "/webtransport/") : std::nullopt;
    if (!info || info->Addrs.empty()) return nullptr;
    l->id = info->ID;
    l->addr = info->Addrs[0].String() + "/p2p/" + info->ID.String();
    return l;
}

// Sends `text` on a new echo stream, half-closes, and reads the reply to its end.
Task<Result<std::string>> echoOver(Host& host, PeerId peer, std::string text)
{
    std::vector<std::string> protocols;
    protocols.emplace_back(EchoProtocol);
    auto s = co_await host.NewStream(peer, std::move(protocols));
    if (!s) co_return s.error();
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (auto w = co_await (*s)->Write(bytes); !w) co_return w.error();
    if (auto c = co_await (*s)->CloseWrite(); !c) co_return c.error();
    co_return co_await testing_support::ReadToEof(**s);
}

// One session: identify both ways, a ping and an echo from us, an echo from the listener to us,
// then our close ends the session on both sides.
TEST(WebTransport, SessionCarriesIdentifyAndStreamsBothWays)
{
    auto listener = startListener();
    ASSERT_TRUE(listener);
    auto host = MakeLoopbackHost();
    ASSERT_TRUE(host);
    host->SetStreamHandler(EchoProtocol, [](StreamPtr s) -> Task<void> {
        auto all = co_await testing_support::ReadToEof(*s);
        if (!all) co_return;
        const std::vector<std::uint8_t> bytes(all->begin(), all->end());
        (void)co_await s->Write(bytes);
        (void)co_await s->CloseWrite();
    });

    auto connected = RunOn(*host, host->Connect(PeerInfo{listener->id, {ParseAddr(listener->addr)}}));
    ASSERT_TRUE(connected) << connected.error().Message();
    ASSERT_TRUE(host->AgentVersion(listener->id));
    EXPECT_NE(host->AgentVersion(listener->id)->find("js-libp2p"), std::string::npos);
    auto identified = listener->process->WaitFor("\"identify\"", JsLineTimeout);
    ASSERT_TRUE(identified);
    EXPECT_NE(identified->find(host->ID().String()), std::string::npos) << *identified;

    auto rtt = RunOn(*host, PingOver(*host, listener->id));
    EXPECT_TRUE(rtt) << rtt.error().Message();
    auto reply = RunOn(*host, echoOver(*host, listener->id, "over webtransport"));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, "over webtransport");

    // A stream the listener opens reaches our handler behind its session prefix.
    listener->process->Send("echo " + host->ID().String() + " from deno");
    auto echoed = listener->process->WaitFor("\"echo\"", JsLineTimeout);
    ASSERT_TRUE(echoed);
    EXPECT_NE(echoed->find("\"reply\":\"from deno\""), std::string::npos) << *echoed;

    EXPECT_TRUE(host->Close());
    EXPECT_TRUE(listener->process->WaitFor("\"disconnected\"", JsLineTimeout));
    EXPECT_EQ(listener->process->Stop(), 0);
}

// The server is accepted only by the hash the address names, and only if its Noise payload, signed
// with its peer key, lists that hash too; each refusal names its reason and leaves no connection.
TEST(WebTransport, RefusedSessionsNameTheirReason)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> flags;
        // How the dialled address differs from the announced one.
        enum
        {
            Announced,
            OtherHash,
            NoHash,
        } addr;
        const char* error;
    };
    const Case cases[] = {
        {"the certificate's hash is not listed",
         {},
         Case::OtherHash,
         "the certificate's hash is not among the address's certhashes"},
        {"the server's Noise payload leaves our hash out",
         {"--no-certhash-ext"},
         Case::Announced,
         "noise: the peer's certhashes leave out one we dialled"},
        {"no certhash in the address", {}, Case::NoHash, "the address has no certhash"},
        {"CONNECT answered 404", {"--connect-status", "404"}, Case::Announced, "404"},
        {"SETTINGS without WebTransport", {"--settings-without-wt"}, Case::Announced, "WebTransport"},
        {"a certificate valid for 30 days", {"--long-cert"}, Case::Announced, "valid for more than 14 days"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = startListener(c.flags);
        ASSERT_TRUE(listener);
        auto host = MakeLoopbackHost();
        ASSERT_TRUE(host);
        std::string addr = listener->addr;
        // A valid sha2-256 multihash of 32 bytes of 0x01, in base64url.
        if (c.addr == Case::OtherHash)
            addr = std::regex_replace(addr, std::regex("/certhash/[^/]+"),
                                      "/certhash/uEiABAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ");
        if (c.addr == Case::NoHash) addr = std::regex_replace(addr, std::regex("/certhash/[^/]+"), "");
        const auto started = Clock::now();
        auto connected = RunOn(*host, host->Connect(PeerInfo{listener->id, {ParseAddr(addr)}}));
        ASSERT_FALSE(connected);
        const std::string message = connected.error().Message();
        std::printf("[ wt   ] %s: %s\n", c.name, message.c_str());
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        // Each is the server's answer or our own check, not a time limit.
        EXPECT_LT(Clock::now() - started, 4s);
        EXPECT_FALSE(host->Peerstore().IsConnected(listener->id));
        EXPECT_TRUE(host->Close());
        EXPECT_EQ(listener->process->Stop(), 0);
    }
}

}  // namespace
}  // namespace p2p
