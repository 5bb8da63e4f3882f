// Two of our endpoints upgrade a socket pair: each security protocol, the muxer agreed inside
// the handshake, and a yamux stream that carries data both ways afterwards.
#include "p2p/upgrade/upgrade.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/multistream/message.hpp"
#include "p2p/security/noise/error.hpp"
#include "tests/support/pipe.hpp"

namespace p2p::upgrade {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing_support::MakePipe;
using testing_support::RunTask;
using Bytes = std::vector<std::uint8_t>;

struct Peer
{
    PrivateKey key = PrivateKey::Generate().value();
    PeerId id = PeerId::FromPublicKey(key.GetPublic()).value();
    Config config(std::vector<std::string> security = {}) const { return {&key, nullptr, std::move(security)}; }
};

// Dialer opens a stream and sends "ping"; listener accepts it, reads and answers "pong".
Task<Result<std::string>> dialerTalk(std::shared_ptr<yamux::Session> s)
{
    auto stream = co_await s->OpenStream();
    if (!stream) co_return stream.error();
    const std::string ping = "ping";
    if (auto r = co_await (*stream)->Write(Bytes(ping.begin(), ping.end())); !r) co_return r.error();
    Bytes buf(4);
    if (auto r = co_await ReadFull(**stream, buf); !r) co_return r.error();
    co_return std::string(buf.begin(), buf.end());
}

Task<Result<std::string>> listenerTalk(std::shared_ptr<yamux::Session> s)
{
    auto stream = co_await s->AcceptStream();
    if (!stream) co_return stream.error();
    Bytes buf(4);
    if (auto r = co_await ReadFull(**stream, buf); !r) co_return r.error();
    const std::string pong = "pong";
    if (auto r = co_await (*stream)->Write(Bytes(pong.begin(), pong.end())); !r) co_return r.error();
    if (auto r = co_await (*stream)->CloseWrite(); !r) co_return r.error();
    co_return std::string(buf.begin(), buf.end());
}

TEST(Upgrade, EachSecurityProtocolCarriesYamux)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> dialer, listener;
        std::string security;
    };
    const Case cases[] = {
        {"defaults pick noise", {}, {}, "/noise"},
        {"tls only dialer", {"/tls/1.0.0"}, {}, "/tls/1.0.0"},
        // One protocol offered: the handshake's first message travels with the proposal.
        {"noise only dialer", {"/noise"}, {}, "/noise"},
        {"listener prefers tls but dialer order wins", {}, {"/tls/1.0.0", "/noise"}, "/noise"},
        {"noise refused, tls second", {}, {"/tls/1.0.0"}, "/tls/1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        Peer a, b;
        auto [pa, pb] = MakePipe(io.get_executor());
        auto ex = io.get_executor();
        // Upgrade, talk, then close both sessions and wait for them: RunTask returns only once
        // every task on the context has ended.
        struct Outcome
        {
            Result<Upgraded> a, b;
            Result<std::string> da, db;
        };
        auto all = [&, &pa = pa, &pb = pb]() -> Task<Outcome> {
            auto [ra, rb] =
                co_await (Outbound(pa, a.config(c.dialer), b.id, ex) && Inbound(pb, b.config(c.listener), ex));
            Outcome o{ra, rb, MakeError(Errc::Internal, "not run"), MakeError(Errc::Internal, "not run")};
            if (ra && rb) {
                auto [da, db] = co_await (dialerTalk(ra->session) && listenerTalk(rb->session));
                o.da = da;
                o.db = db;
            }
            for (auto* r : {&ra, &rb}) {
                if (!*r) continue;
                (*r)->session->Close();
                (void)co_await (*r)->session->Wait(std::chrono::seconds(5));
            }
            co_return o;
        };
        auto o = RunTask(io, all());
        ASSERT_TRUE(o.a) << o.a.error().Message();
        ASSERT_TRUE(o.b) << o.b.error().Message();
        EXPECT_EQ(o.a->security, c.security);
        EXPECT_EQ(o.b->security, c.security);
        EXPECT_EQ(o.a->remotePeer, b.id);
        EXPECT_EQ(o.b->remotePeer, a.id);
        EXPECT_TRUE(o.a->muxerInHandshake);
        EXPECT_TRUE(o.b->muxerInHandshake);
        ASSERT_TRUE(o.da) << o.da.error().Message();
        ASSERT_TRUE(o.db) << o.db.error().Message();
        EXPECT_EQ(*o.da, "pong");
        EXPECT_EQ(*o.db, "ping");
    }
}

TEST(Upgrade, FailuresEndBothSides)
{
    struct Case
    {
        const char* name;
        bool wrongPeer;
        std::vector<std::string> dialer, listener;
    };
    const Case cases[] = {
        {"noise, wrong peer", true, {"/noise"}, {}},
        {"tls, wrong peer", true, {"/tls/1.0.0"}, {}},
        {"no common security", false, {"/noise"}, {"/tls/1.0.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        Peer a, b, other;
        auto [pa, pb] = MakePipe(io.get_executor());
        auto ex = io.get_executor();
        auto both = [&, &pa = pa, &pb = pb]() -> Task<std::tuple<Result<Upgraded>, Result<Upgraded>>> {
            auto r = co_await (Outbound(pa, a.config(c.dialer), c.wrongPeer ? other.id : b.id, ex) &&
                               Inbound(pb, b.config(c.listener), ex));
            // A TLS 1.3 listener only learns of the dialer's refusal from the closed connection,
            // so its session may have started; it ends by itself.
            if (auto& rb = std::get<1>(r)) (void)co_await rb->session->Wait(std::chrono::seconds(5));
            co_return r;
        };
        auto [ra, rb] = RunTask(io, both());
        EXPECT_FALSE(ra);
        const bool noise = c.dialer[0] == "/noise";
        if (!c.wrongPeer || noise) {
            EXPECT_FALSE(rb);
        }
        if (c.wrongPeer && noise) {
            EXPECT_EQ(ra.error(), make_error_code(noise::NoiseErrc::PeerIdMismatch));
        }
        // The refusal of the one protocol offered reads as such, not as a failed handshake.
        if (!c.wrongPeer && noise) {
            EXPECT_EQ(ra.error(), make_error_code(multistream::Errc::NotSupported)) << ra.error().Message();
        }
    }
}

}  // namespace
}  // namespace p2p::upgrade
