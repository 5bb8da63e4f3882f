// Circuit relay v2 against a js-libp2p relay and a js target holding a reservation, before the
// host dials or serves relays itself: our TCP connection to the relay, the hop exchange, the
// circuit upgraded with the target's peer ID expected, a ping over it; a js peer reaching us
// through the relay over our stop handler; and a relay with a small data limit cutting a circuit.
#include <array>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/crypto/random.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/protocol/relay/address.hpp"
#include "p2p/protocol/relay/hop.hpp"
#include "p2p/protocol/relay/stop.hpp"
#include "p2p/transport/tcp/tcp.hpp"
#include "p2p/upgrade/upgrade.hpp"
#include "tests/support/jsPeer.hpp"
#include "tests/support/pipe.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing_support::JsonField;
using testing_support::JsPeer;
using testing_support::RunTask;

constexpr auto lineTimeout = 20s;
constexpr std::string_view PingProtocol = "/ipfs/ping/1.0.0";
constexpr std::string_view EchoProtocol = "/echo/1.0.0";

// Built outside coroutines: g++ 12 mishandles initializer lists inside coroutine bodies.
std::vector<std::string> list(std::string_view a) { return std::vector<std::string>(1, std::string(a)); }

// Called with each circuit our stop handler accepted and upgraded.
using CircuitFunc = std::function<void(const relay::StopAccepted&, const upgrade::Upgraded&)>;

// Answers ping on every stream of a session, and on a connection to the relay also the stop
// protocol: the circuit is upgraded as the responder and served the same way.
Task<void> serve(std::shared_ptr<yamux::Session> session, upgrade::Config config, CircuitFunc onCircuit,
                 TaskGroup group)
{
    std::vector<std::string> supported = list(PingProtocol);
    if (onCircuit) supported.push_back(std::string(relay::StopProtocolId));
    for (;;) {
        auto stream = co_await session->AcceptStream();
        if (!stream) co_return;
        auto handle = [](ByteStreamPtr raw, std::vector<std::string> supported, upgrade::Config config,
                         CircuitFunc onCircuit, TaskGroup group) -> Task<void> {
            auto negotiated = co_await multistream::Handle(raw, std::move(supported));
            if (!negotiated) co_return;  // identify: we answer "na"
            if (negotiated->protocol == relay::StopProtocolId) {
                auto accepted = co_await relay::ServeStop(negotiated->stream);
                EXPECT_TRUE(accepted) << accepted.error().Message();
                if (!accepted) co_return;
                const Executor executor = co_await asio::this_coro::executor;
                auto upgraded = co_await upgrade::Inbound(accepted->stream, config, executor);
                EXPECT_TRUE(upgraded) << upgraded.error().Message();
                if (!upgraded) co_return;
                onCircuit(*accepted, *upgraded);
                (void)Spawn(executor, serve(upgraded->session, config, {}, group), group);
                co_return;
            }
            std::array<std::uint8_t, 32> buf{};
            while (co_await ReadFull(*negotiated->stream, buf))
                if (!co_await negotiated->stream->Write(buf)) break;
        };
        (void)Spawn(session->GetExecutor(), handle(*stream, supported, config, onCircuit, group), group);
    }
}

// One ping round trip on a new stream of the session.
Task<Result<void>> pingOnce(std::shared_ptr<yamux::Session> session)
{
    auto stream = co_await session->OpenStream();
    if (!stream) co_return stream.error();
    auto ping = co_await multistream::SelectOneOf(*stream, list(PingProtocol));
    if (!ping) co_return ping.error();
    std::array<std::uint8_t, 32> sent{}, got{};
    if (auto r = crypto::SecureRandom(sent); !r) co_return r;
    if (auto w = co_await ping->stream->Write(sent); !w) co_return w;
    if (auto r = co_await ReadFull(*ping->stream, got); !r) co_return r;
    if (got != sent) co_return MakeError(Errc::Internal, "ping answer differs");
    ping->stream->Reset();
    co_return Result<void>{};
}

class RelayInterop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto generated = PrivateKey::Generate();
        ASSERT_TRUE(generated);
        key_.emplace(std::move(*generated));
        id_ = *PeerId::FromPublicKey(key_->GetPublic());
    }

    // Starts the js relay with `args` and a js target holding a reservation on it.
    void startPeers(const std::vector<std::string>& relayArgs)
    {
        relay_.emplace(VAPLO_JS_PEER_DIR, relayArgs, "relay.mjs");
        ASSERT_TRUE(relay_->Started());
        auto ready = relay_->WaitFor("\"ready\"", lineTimeout);
        ASSERT_TRUE(ready);
        auto info = testing_support::ReadyPeer(*ready);
        ASSERT_TRUE(info) << *ready;
        relayInfo_ = *info;
        relayFull_ = JsonField(*ready, "addrs");
        target_.emplace(VAPLO_JS_PEER_DIR, std::vector<std::string>{"--relay", relayFull_}, "relay-target.mjs");
        ASSERT_TRUE(target_->Started());
        auto targetReady = target_->WaitFor("\"ready\"", lineTimeout);
        ASSERT_TRUE(targetReady);
        auto target = PeerId::Parse(JsonField(*targetReady, "peerId"));
        ASSERT_TRUE(target);
        targetId_ = *target;
    }

    upgrade::Config config() const { return {&*key_, nullptr, {}}; }

    // Our connection to the relay, serving the stop protocol on it.
    Task<Result<upgrade::Upgraded>> connectRelay(CircuitFunc onCircuit, TaskGroup& group)
    {
        const Executor executor = co_await asio::this_coro::executor;
        auto conn = co_await tcp::Dial(relayInfo_.Addrs.at(0));
        if (!conn) co_return conn.error();
        auto upgraded = co_await upgrade::Outbound(*conn, config(), relayInfo_.ID, executor);
        if (!upgraded) co_return upgraded.error();
        (void)Spawn(executor, serve(upgraded->session, config(), std::move(onCircuit), group), group);
        co_return upgraded;
    }

    // A circuit to `target` over a new hop stream of the relay connection.
    static Task<Result<relay::Circuit>> circuitTo(std::shared_ptr<yamux::Session> relaySession, PeerId target)
    {
        auto stream = co_await relaySession->OpenStream();
        if (!stream) co_return stream.error();
        auto hop = co_await multistream::SelectOneOf(*stream, list(relay::HopProtocolId));
        if (!hop) co_return hop.error();
        co_return co_await relay::Connect(hop->stream, std::move(target));
    }

    std::optional<PrivateKey> key_;
    PeerId id_;
    std::optional<JsPeer> relay_, target_;
    PeerInfo relayInfo_;
    std::string relayFull_;
    PeerId targetId_;
    asio::io_context io_;
};

TEST_F(RelayInterop, WeReachATargetThroughTheRelay)
{
    startPeers({"--unlimited"});
    if (HasFatalFailure()) return;
    auto relayed = Multiaddr::Parse(relayFull_ + "/p2p-circuit/p2p/" + targetId_.String());
    ASSERT_TRUE(relayed);
    auto parts = relay::SplitRelayedAddr(*relayed);
    ASSERT_TRUE(parts) << parts.error().Message();
    ASSERT_EQ(parts->relay, relayInfo_.ID);

    RunTask(io_, [&]() -> Task<void> {
        const Executor executor = co_await asio::this_coro::executor;
        TaskGroup group(executor);
        auto toRelay = co_await connectRelay({}, group);
        EXPECT_TRUE(toRelay) << toRelay.error().Message();
        if (toRelay) {
            // A peer without a reservation: the relay names the refusal.
            auto nobody = PrivateKey::Generate();
            auto refused = co_await circuitTo(toRelay->session, *PeerId::FromPublicKey(nobody->GetPublic()));
            EXPECT_FALSE(refused);
            if (!refused) {
                EXPECT_EQ(refused.error(), make_error_code(relay::Status::NoReservation)) << refused.error().Message();
            }

            auto circuit = co_await circuitTo(toRelay->session, parts->target);
            EXPECT_TRUE(circuit) << circuit.error().Message();
            if (circuit) {
                EXPECT_FALSE(circuit->limit.has_value());
                auto upgraded = co_await upgrade::Outbound(circuit->stream, config(), parts->target, executor);
                EXPECT_TRUE(upgraded) << upgraded.error().Message();
                if (upgraded) {
                    EXPECT_EQ(upgraded->remotePeer, parts->target);
                    (void)Spawn(executor, serve(upgraded->session, config(), {}, group), group);
                    auto pinged = co_await pingOnce(upgraded->session);
                    EXPECT_TRUE(pinged) << pinged.error().Message();
                    upgraded->session->Close();
                    EXPECT_TRUE(co_await upgraded->session->Wait(5s));
                }
            }
            toRelay->session->Close();
            EXPECT_TRUE(co_await toRelay->session->Wait(5s));
        }
        group.CancelAll();
        EXPECT_TRUE(co_await group.Wait(5s));
    }());
    EXPECT_EQ(target_->Stop(), 0);
    EXPECT_EQ(relay_->Stop(), 0);
}

TEST_F(RelayInterop, AJsPeerReachesUsThroughTheRelay)
{
    startPeers({"--unlimited"});
    if (HasFatalFailure()) return;
    const Executor executor = io_.get_executor();
    TaskGroup group(executor);
    std::optional<upgrade::Upgraded> toRelay;
    std::optional<PeerId> initiator, authenticated;
    bool connected = false;
    auto connect = [&]() -> Task<void> {
        auto upgraded = co_await connectRelay(
            [&](const relay::StopAccepted& accepted, const upgrade::Upgraded& circuit) {
                initiator = accepted.initiator;
                authenticated = circuit.remotePeer;
                EXPECT_FALSE(accepted.limit.has_value());
            },
            group);
        EXPECT_TRUE(upgraded) << upgraded.error().Message();
        if (upgraded) toRelay = std::move(*upgraded);
        connected = true;
    };
    (void)Spawn(executor, connect(), group);
    // The io_context runs on this thread in slices while js works; its lines arrive on the pipe.
    auto runUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + lineTimeout;
        while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_for(20ms);
        return done();
    };
    ASSERT_TRUE(runUntil([&] { return connected; }));
    ASSERT_TRUE(toRelay);

    // We never reserve: the relay holds a slot for us on the test's word.
    relay_->Send("reserve " + id_.String());
    std::optional<std::string> reserved;
    ASSERT_TRUE(runUntil([&] {
        if (!reserved) reserved = relay_->WaitFor("\"reserved\"", 1ms);
        return reserved.has_value();
    }));
    EXPECT_EQ(JsonField(*reserved, "peer"), id_.String());

    target_->Send("ping " + relayFull_ + "/p2p-circuit/p2p/" + id_.String());
    std::optional<std::string> ping;
    EXPECT_TRUE(runUntil([&] {
        if (!ping) ping = target_->WaitFor("\"ping\"", 1ms);
        return ping.has_value() && initiator.has_value();
    })) << "the js target pinged us through the relay";
    EXPECT_EQ(initiator, targetId_);
    EXPECT_EQ(authenticated, targetId_);

    RunTask(io_, [&]() -> Task<void> {
        toRelay->session->Close();
        EXPECT_TRUE(co_await toRelay->session->Wait(5s));
        group.CancelAll();
        EXPECT_TRUE(co_await group.Wait(5s));
    }());
    EXPECT_EQ(target_->Stop(), 0);
    EXPECT_EQ(relay_->Stop(), 0);
}

TEST_F(RelayInterop, DataLimitEndsTheCircuit)
{
    constexpr std::uint64_t dataLimit = 64 * 1024;
    startPeers({"--data-limit", std::to_string(dataLimit)});
    if (HasFatalFailure()) return;

    RunTask(io_, [&]() -> Task<void> {
        const Executor executor = co_await asio::this_coro::executor;
        TaskGroup group(executor);
        auto toRelay = co_await connectRelay({}, group);
        EXPECT_TRUE(toRelay) << toRelay.error().Message();
        if (!toRelay) co_return;
        auto circuit = co_await circuitTo(toRelay->session, targetId_);
        EXPECT_TRUE(circuit) << circuit.error().Message();
        if (circuit) {
            EXPECT_TRUE(circuit->limit.has_value());
            if (circuit->limit) {
                EXPECT_EQ(circuit->limit->dataBytes, dataLimit);
            }
            auto upgraded = co_await upgrade::Outbound(circuit->stream, config(), targetId_, executor);
            EXPECT_TRUE(upgraded) << upgraded.error().Message();
            if (upgraded) {
                auto stream = co_await upgraded->session->OpenStream();
                EXPECT_TRUE(stream);
                auto echo = co_await multistream::SelectOneOf(*stream, list(EchoProtocol));
                EXPECT_TRUE(echo) << echo.error().Message();
                if (echo) {
                    // More than the limit through the echo: the relay cuts the circuit midway.
                    using namespace asio::experimental::awaitable_operators;
                    const std::vector<std::uint8_t> data(4 * dataLimit, 0x5a);
                    auto reader = [](ByteStreamPtr s) -> Task<Result<void>> {
                        std::array<std::uint8_t, 4096> buf{};
                        for (;;)
                            if (auto n = co_await s->ReadSome(buf); !n) co_return n.error();
                    };
                    auto [wrote, read] = co_await (echo->stream->Write(data) && reader(echo->stream));
                    EXPECT_FALSE(read);
                    if (!read) {
                        EXPECT_EQ(read.error(), make_error_code(StreamErrc::Reset)) << read.error().Message();
                    }
                }
                EXPECT_TRUE(co_await upgraded->session->Wait(5s));
                EXPECT_TRUE(upgraded->session->Closed());
            }
        }
        // Only the circuit ended: the relay connection stays up and carries a new circuit, whose
        // upgrade and ping fit in the limit.
        EXPECT_FALSE(toRelay->session->Closed());
        auto again = co_await circuitTo(toRelay->session, targetId_);
        EXPECT_TRUE(again) << again.error().Message();
        if (again) {
            auto upgraded = co_await upgrade::Outbound(again->stream, config(), targetId_, executor);
            EXPECT_TRUE(upgraded) << upgraded.error().Message();
            if (upgraded) {
                auto pinged = co_await pingOnce(upgraded->session);
                EXPECT_TRUE(pinged) << pinged.error().Message();
                upgraded->session->Close();
                EXPECT_TRUE(co_await upgraded->session->Wait(5s));
            }
        }
        toRelay->session->Close();
        EXPECT_TRUE(co_await toRelay->session->Wait(5s));
        group.CancelAll();
        EXPECT_TRUE(co_await group.Wait(5s));
    }());
    // The target lost the circuit too: its echo stream ended and we are no longer connected.
    EXPECT_TRUE(target_->Take("\"echo-end\"", lineTimeout));
    EXPECT_TRUE(target_->Take("\"peer:disconnect\",\"peer\":\"" + id_.String() + "\"", lineTimeout));
    EXPECT_EQ(target_->Stop(), 0);
    EXPECT_EQ(relay_->Stop(), 0);
}

}  // namespace
}  // namespace p2p
