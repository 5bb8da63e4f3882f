// Interop with js-libp2p: our TCP transport, multistream-select and yamux (over Noise) against a
// js peer, in both directions.
#include <array>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multistream/message.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/muxer/yamux/session.hpp"
#include "p2p/security/noise/secureStream.hpp"
#include "p2p/transport/tcp/tcp.hpp"
#include "tests/support/jsPeer.hpp"
#include "tests/support/pipe.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing_support::JsonField;
using testing_support::JsPeer;
using testing_support::RunTask;

constexpr auto lineTimeout = 20s;

// Built outside coroutines: g++ 12 mishandles initializer lists inside coroutine bodies.
std::vector<std::string> list(std::string a) { return std::vector<std::string>(1, std::move(a)); }
std::vector<std::string> list(std::string a, std::string b)
{
    std::vector<std::string> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
}

std::span<const std::uint8_t> bytes(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Raw connection -> Noise -> yamux, the way hosts connect (muxer agreed in the handshake when
// the peer offers it, else negotiated afterwards).
Task<Result<std::shared_ptr<yamux::Session>>> upgrade(ByteStreamPtr conn, bool dialer, const PrivateKey& key,
                                                      Executor executor)
{
    // No co_await inside ?: here: g++ 12 destroys such temporaries twice.
    std::optional<Result<multistream::Negotiated>> security;
    if (dialer)
        security.emplace(co_await multistream::SelectOneOf(conn, list("/noise")));
    else
        security.emplace(co_await multistream::Handle(conn, list("/noise")));
    if (!*security) co_return security->error();
    noise::HandshakeConfig config;
    config.role = dialer ? noise::Role::Initiator : noise::Role::Responder;
    config.identity = &key;
    config.muxers = list("/yamux/1.0.0");
    auto secured = co_await noise::Secure((*security)->stream, config);
    if (!secured) co_return secured.error();
    ByteStreamPtr stream = secured->stream;
    if (secured->muxer.empty()) {
        std::optional<Result<multistream::Negotiated>> muxer;
        if (dialer)
            muxer.emplace(co_await multistream::SelectOneOf(stream, list("/yamux/1.0.0")));
        else
            muxer.emplace(co_await multistream::Handle(stream, list("/yamux/1.0.0")));
        if (!*muxer) co_return muxer->error();
        stream = (*muxer)->stream;
    }
    co_return yamux::Session::Start(stream, dialer ? yamux::Role::Client : yamux::Role::Server, executor);
}

// Serves "/echo/1.0.0" and "/ipfs/ping/1.0.0" (both echo) on every stream the peer opens.
Task<void> serve(std::shared_ptr<yamux::Session> session, TaskGroup group)
{
    const auto protocols = list("/echo/1.0.0", "/ipfs/ping/1.0.0");
    for (;;) {
        auto stream = co_await session->AcceptStream();
        if (!stream) co_return;
        (void)Spawn(
            session->GetExecutor(),
            [](ByteStreamPtr raw, std::vector<std::string> supported) -> Task<void> {
                auto negotiated = co_await multistream::Handle(raw, std::move(supported));
                if (!negotiated) co_return;  // identify: we answer "na"
                std::array<std::uint8_t, 4096> buf{};
                for (;;) {
                    auto n = co_await negotiated->stream->ReadSome(buf);
                    if (!n || !co_await negotiated->stream->Write(std::span(buf).first(*n))) break;
                }
                (void)co_await negotiated->stream->CloseWrite();
            }(*stream, protocols),
            group);
    }
}

Task<Result<std::string>> readToEof(ByteStream& s)
{
    std::string out;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
        auto n = co_await s.ReadSome(buf);
        if (!n) {
            if (n.error() == make_error_code(StreamErrc::Eof)) co_return out;
            co_return n.error();
        }
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

class JsInterop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto generated = PrivateKey::Generate();
        ASSERT_TRUE(generated);
        key_.emplace(std::move(*generated));
    }
    std::optional<PrivateKey> key_;
    asio::io_context io_;
};

TEST_F(JsInterop, WeDialAndOpenStreams)
{
    JsPeer js(VAPLO_JS_PEER_DIR, {});
    ASSERT_TRUE(js.Started());
    auto ready = js.WaitFor("\"ready\"", lineTimeout);
    ASSERT_TRUE(ready);
    auto full = Multiaddr::Parse(JsonField(*ready, "addrs"));
    ASSERT_TRUE(full) << *ready;
    auto parts = full->Components();
    const Multiaddr tcpAddr = Multiaddr::Join(std::span(parts).first(2));

    RunTask(io_, [&]() -> Task<void> {
        auto executor = io_.get_executor();
        auto conn = co_await tcp::Dial(tcpAddr);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        auto session = co_await upgrade(*conn, true, *key_, executor);
        EXPECT_TRUE(session) << session.error().Message();
        if (!session) co_return;
        TaskGroup group(executor);
        (void)Spawn(executor, serve(*session, group), group);

        // Several windows of data through the echo, negotiated after a refusal.
        std::string big(3 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 1000);
        auto stream = co_await (*session)->OpenStream();
        EXPECT_TRUE(stream);
        auto echo = co_await multistream::SelectOneOf(*stream, list("/not/here/1.0.0", "/echo/1.0.0"));
        EXPECT_TRUE(echo && echo->protocol == "/echo/1.0.0");
        if (!echo) co_return;
        using namespace asio::experimental::awaitable_operators;
        auto writer = [&]() -> Task<Result<void>> {
            auto w = co_await echo->stream->Write(bytes(big));
            if (!w) co_return w;
            co_return co_await echo->stream->CloseWrite();
        };
        auto [wrote, echoed] = co_await (writer() && readToEof(*echo->stream));
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(echoed && *echoed == big) << "echo of 3 MiB differs";

        // Lazy: header, proposal and data in one write; then a lazy proposal js refuses.
        auto lazyStream = co_await (*session)->OpenStream();
        auto lazy = multistream::SelectLazy(*lazyStream, "/echo/1.0.0", executor);
        const std::string hello = "lazy hello";
        EXPECT_TRUE(co_await lazy->Write(bytes(hello)));
        EXPECT_TRUE(co_await lazy->CloseWrite());
        auto got = co_await readToEof(*lazy);
        EXPECT_TRUE(got && *got == hello);
        auto refusedStream = co_await (*session)->OpenStream();
        auto refused = multistream::SelectLazy(*refusedStream, "/not/here/1.0.0", executor);
        (void)co_await refused->Write(bytes(hello));
        auto none = co_await readToEof(*refused);
        EXPECT_FALSE(none);
        if (!none) {
            EXPECT_EQ(none.error(), make_error_code(multistream::Errc::NotSupported));
        }

        EXPECT_TRUE((*session)->Rtt().has_value()) << "js answered our ping";
        (*session)->Close();
        EXPECT_TRUE(co_await (*session)->Wait(5s));
        group.CancelAll();
        EXPECT_TRUE(co_await group.Wait(5s));
    }());
    EXPECT_TRUE(js.WaitFor("peer:disconnect", lineTimeout)) << "js saw our session close";
    EXPECT_EQ(js.Stop(), 0);
}

TEST_F(JsInterop, JsDialsUs)
{
    auto executor = io_.get_executor();
    auto listener = tcp::Listener::Listen(executor, *Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(listener);
    auto id = PeerId::FromPublicKey(key_->GetPublic());
    ASSERT_TRUE(id);
    const std::string ourAddr = (*listener)->Addr().String() + "/p2p/" + id->String();

    JsPeer js(VAPLO_JS_PEER_DIR, {"--no-listen"});
    ASSERT_TRUE(js.Started());
    ASSERT_TRUE(js.WaitFor("\"ready\"", lineTimeout));
    js.Send("echo " + ourAddr + " hello from js");
    js.Send("ping " + ourAddr);

    TaskGroup group(executor);
    std::shared_ptr<yamux::Session> session;
    bool upgradeDone = false;
    // A named closure: the coroutine refers to its captures after Spawn returns.
    auto acceptOne = [&]() -> Task<void> {
        auto conn = co_await (*listener)->Accept();
        EXPECT_TRUE(conn);
        if (conn) {
            auto upgraded = co_await upgrade(*conn, false, *key_, executor);
            EXPECT_TRUE(upgraded) << upgraded.error().Message();
            if (upgraded) {
                session = *upgraded;
                (void)Spawn(executor, serve(session, group), group);
            }
        }
        upgradeDone = true;
    };
    (void)Spawn(executor, acceptOne(), group);
    // The io_context runs on this thread in slices while js works; its lines arrive on the pipe.
    const auto upgradeDeadline = std::chrono::steady_clock::now() + lineTimeout;
    while (!upgradeDone && std::chrono::steady_clock::now() < upgradeDeadline) io_.run_for(20ms);
    ASSERT_TRUE(session);
    std::optional<std::string> echo, ping;
    const auto deadline = std::chrono::steady_clock::now() + lineTimeout;
    while ((!echo || !ping) && std::chrono::steady_clock::now() < deadline) {
        io_.run_for(20ms);
        if (!echo) echo = js.WaitFor("\"echo\"", 1ms);
        if (echo && !ping) ping = js.WaitFor("\"ping\"", 1ms);
    }
    ASSERT_TRUE(echo);
    EXPECT_EQ(JsonField(*echo, "reply"), "hello from js");
    EXPECT_TRUE(ping);

    // When js stops gracefully it closes the connection: our session ends.
    js.Send("quit");
    const auto closeDeadline = std::chrono::steady_clock::now() + lineTimeout;
    while (!session->Closed() && std::chrono::steady_clock::now() < closeDeadline) io_.run_for(20ms);
    EXPECT_TRUE(session->Closed());
    io_.restart();
    RunTask(io_, [&]() -> Task<void> {
        session->Close();
        EXPECT_TRUE(co_await session->Wait(5s));
        group.CancelAll();
        EXPECT_TRUE(co_await group.Wait(5s));
    }());
    EXPECT_EQ(js.Stop(), 0);
}

}  // namespace
}  // namespace p2p
