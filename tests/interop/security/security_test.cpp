// Interop with js-libp2p: our Noise and our TLS, through the whole connection upgrade, against a
// js peer in both directions, plus the dialer's peer check against a real peer.
#include <array>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/security/noise/error.hpp"
#include "p2p/security/tls/error.hpp"
#include "p2p/transport/tcp/tcp.hpp"
#include "p2p/upgrade/upgrade.hpp"
#include "tests/support/jsPeer.hpp"
#include "tests/support/pipe.hpp"
#include "tests/support/streamText.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing_support::AsBytes;
using testing_support::JsLineTimeout;
using testing_support::JsonField;
using testing_support::JsPeer;
using testing_support::ReadToEof;
using testing_support::ReadyPeer;
using testing_support::RunTask;

struct Security
{
    const char* jsName;  // peer.mjs --security value
    const char* protocol;
};
constexpr Security securities[] = {{"noise", "/noise"}, {"tls", "/tls/1.0.0"}};

// Echoes every "/echo/1.0.0" stream the peer opens; others (identify) are refused.
Task<void> serveEcho(std::shared_ptr<yamux::Session> session, TaskGroup group)
{
    for (;;) {
        auto stream = co_await session->AcceptStream();
        if (!stream) co_return;
        (void)Spawn(
            session->GetExecutor(),
            [](ByteStreamPtr raw) -> Task<void> {
                // Named, not braced inside co_await: g++ 12 mishandles such temporaries.
                std::vector<std::string> supported{"/echo/1.0.0"};
                auto negotiated = co_await multistream::Handle(raw, supported);
                if (!negotiated) co_return;
                auto data = co_await ReadToEof(*negotiated->stream);
                if (!data) co_return;
                if (co_await negotiated->stream->Write(AsBytes(*data))) (void)co_await negotiated->stream->CloseWrite();
            }(*stream),
            group);
    }
}

class JsSecurity : public ::testing::Test
{
protected:
    PrivateKey key_ = PrivateKey::Generate().value();
    PeerId id_ = PeerId::FromPublicKey(key_.GetPublic()).value();
    asio::io_context io_;

    upgrade::Config config(std::vector<std::string> security = {})
    {
        return {&key_, std::make_shared<tls::Certificate>(tls::MakeCertificate(key_).value()), std::move(security)};
    }
};

TEST_F(JsSecurity, WeDialJs)
{
    // Offering both, and offering only js's one, whose first handshake message then goes out with
    // the proposal.
    for (const bool alone : {false, true})
        for (const Security& s : securities) {
            SCOPED_TRACE(s.protocol);
            SCOPED_TRACE(alone ? "offered alone" : "both offered");
            JsPeer js(VAPLO_JS_PEER_DIR, {"--security", s.jsName});
            ASSERT_TRUE(js.Started());
            auto ready = js.WaitFor("\"ready\"", JsLineTimeout);
            ASSERT_TRUE(ready);
            auto jsId = PeerId::Parse(JsonField(*ready, "peerId"));
            auto peer = ReadyPeer(*ready);
            ASSERT_TRUE(jsId && peer && !peer->Addrs.empty()) << *ready;
            const Multiaddr tcpAddr = peer->Addrs.front();

            RunTask(io_, [&]() -> Task<void> {
                auto executor = io_.get_executor();
                auto conn = co_await tcp::Dial(tcpAddr);
                EXPECT_TRUE(conn);
                if (!conn) co_return;
                // Offering both, js accepts only its one, so the second proposal is exercised for TLS.
                auto offered = config(alone ? std::vector<std::string>{s.protocol} : std::vector<std::string>{});
                auto up = co_await upgrade::Outbound(*conn, offered, *jsId, executor);
                EXPECT_TRUE(up) << up.error().Message();
                if (!up) co_return;
                EXPECT_EQ(up->security, s.protocol);
                EXPECT_EQ(up->remotePeer, *jsId);
                if (std::string(s.jsName) == "noise") {
                    EXPECT_TRUE(up->muxerInHandshake);
                }
                std::printf("[ info ] %s%s: yamux %s\n", s.protocol, alone ? " alone" : "",
                            up->muxerInHandshake ? "agreed inside the handshake" : "negotiated afterwards");

                auto stream = co_await up->session->OpenStream();
                EXPECT_TRUE(stream);
                if (!stream) co_return;
                std::vector<std::string> proposals{"/echo/1.0.0"};
                auto echo = co_await multistream::SelectOneOf(*stream, proposals);
                EXPECT_TRUE(echo);
                if (!echo) co_return;
                std::string text(200000, 'x');
                for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
                EXPECT_TRUE(co_await echo->stream->Write(AsBytes(text)));
                EXPECT_TRUE(co_await echo->stream->CloseWrite());
                auto back = co_await ReadToEof(*echo->stream);
                EXPECT_TRUE(back && *back == text);
                up->session->Close();
                EXPECT_TRUE(co_await up->session->Wait(5s));
            }());
            EXPECT_TRUE(js.WaitFor("peer:disconnect", JsLineTimeout));
            EXPECT_EQ(js.Stop(), 0);
        }
}

TEST_F(JsSecurity, JsDialsUs)
{
    for (const Security& s : securities) {
        SCOPED_TRACE(s.protocol);
        auto executor = io_.get_executor();
        auto listener = tcp::Listener::Listen(executor, *Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
        ASSERT_TRUE(listener);
        const std::string ourAddr = (*listener)->Addr().String() + "/p2p/" + id_.String();

        JsPeer js(VAPLO_JS_PEER_DIR, {"--no-listen", "--security", s.jsName});
        ASSERT_TRUE(js.Started());
        auto ready = js.WaitFor("\"ready\"", JsLineTimeout);
        ASSERT_TRUE(ready);
        auto jsId = PeerId::Parse(JsonField(*ready, "peerId"));
        ASSERT_TRUE(jsId);
        js.Send("echo " + ourAddr + " hello over " + s.jsName);

        // Accept and upgrade run as tasks while this thread also watches js's output.
        TaskGroup group(executor);
        std::shared_ptr<yamux::Session> session;
        auto accept = [&]() -> Task<void> {
            auto conn = co_await (*listener)->Accept();
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            // The listener accepts both protocols, whichever js proposes.
            auto up = co_await upgrade::Inbound(*conn, config(), executor);
            EXPECT_TRUE(up) << up.error().Message();
            if (!up) co_return;
            EXPECT_EQ(up->security, s.protocol);
            EXPECT_EQ(up->remotePeer, *jsId);
            session = up->session;
            (void)Spawn(executor, serveEcho(session, group), group);
        };
        ASSERT_TRUE(Spawn(executor, accept(), group));
        std::optional<std::string> echo;
        const auto deadline = std::chrono::steady_clock::now() + JsLineTimeout;
        while (!echo && std::chrono::steady_clock::now() < deadline) {
            io_.run_for(20ms);
            auto line = js.WaitFor("\"event\"", 1ms);
            if (line && line->find("\"echo\"") != std::string::npos)
                echo = line;
            else if (line)
                std::printf("[ js   ] %s\n", line->c_str());
        }
        ASSERT_TRUE(session);
        ASSERT_TRUE(echo);
        EXPECT_EQ(JsonField(*echo, "reply"), std::string("hello over ") + s.jsName);
        io_.restart();
        RunTask(io_, [&]() -> Task<void> {
            if (session) {
                session->Close();
                EXPECT_TRUE(co_await session->Wait(5s));
            }
            group.CancelAll();
            EXPECT_TRUE(co_await group.Wait(5s));
        }());
        (*listener)->Close();
        EXPECT_EQ(js.Stop(), 0);
    }
}

TEST_F(JsSecurity, DialerRefusesAnotherPeer)
{
    const PeerId stranger = PeerId::FromPublicKey(PrivateKey::Generate().value().GetPublic()).value();
    const std::error_code codes[] = {make_error_code(noise::NoiseErrc::PeerIdMismatch),
                                     make_error_code(tls::TlsErrc::PeerIdMismatch)};
    for (std::size_t i = 0; i < std::size(securities); ++i) {
        const Security& s = securities[i];
        SCOPED_TRACE(s.protocol);
        JsPeer js(VAPLO_JS_PEER_DIR, {"--security", s.jsName});
        ASSERT_TRUE(js.Started());
        auto ready = js.WaitFor("\"ready\"", JsLineTimeout);
        ASSERT_TRUE(ready);
        auto peer = ReadyPeer(*ready);
        ASSERT_TRUE(peer && !peer->Addrs.empty()) << *ready;
        const Multiaddr tcpAddr = peer->Addrs.front();
        RunTask(io_, [&]() -> Task<void> {
            auto conn = co_await tcp::Dial(tcpAddr);
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            auto only = config(std::vector<std::string>(1, s.protocol));
            auto up = co_await upgrade::Outbound(*conn, only, stranger, io_.get_executor());
            EXPECT_FALSE(up);
            if (!up) {
                EXPECT_EQ(up.error(), codes[i]) << up.error().Message();
            }
        }());
        EXPECT_EQ(js.Stop(), 0);
    }
}

}  // namespace
}  // namespace p2p
