// Our upgrade-layer bench peer: accept loop, echo and sink services, the echo dial.
#include "bench/connectionPeer.hpp"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "p2p/multiaddr/peerInfo.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/security/tls/certificate.hpp"

namespace bench {

using p2p::ByteStreamPtr;
using p2p::Result;
using p2p::Task;

std::unique_ptr<Identity> MakeIdentity(std::string security)
{
    auto key = p2p::PrivateKey::Generate();
    if (!key) return nullptr;
    auto id = p2p::PeerId::FromPublicKey(key->GetPublic());
    auto cert = p2p::tls::MakeCertificate(*key);
    if (!id || !cert) return nullptr;
    auto identity = std::make_unique<Identity>(Identity{std::move(*key), std::move(*id), {}});
    identity->config.identity = &identity->key;
    identity->config.certificate = std::make_shared<const p2p::tls::Certificate>(std::move(*cert));
    identity->config.security = {std::move(security)};
    return identity;
}

void Start(Task<void> task, const p2p::Executor& executor)
{
    boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            std::fprintf(stderr, "bench task failed: %s\n", err.what());
        }
    });
}

Task<void> Echo(ByteStreamPtr s)
{
    // A buffer only while data is there, as the stack's own readers do: an idle echo stream then
    // costs what the stack costs.
    while (true) {
        if (!s->ReadableNow()) {
            // Not inside the condition: GCC 12 mishandles a co_await in a short-circuit operand.
            auto ready = co_await s->WaitReadable();
            if (!ready) break;
        }
        std::vector<std::uint8_t> buf(1024);
        auto n = co_await s->ReadSome(buf);
        if (!n) break;
        auto written = co_await s->Write(std::span(buf.data(), *n));
        if (!written) co_return;
    }
    (void)co_await s->CloseWrite();
}

Task<void> Sink(ByteStreamPtr s)
{
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    while (true) {
        auto n = co_await s->ReadSome(buf);
        if (!n) break;
        total += *n;
    }
    std::uint8_t reply[8];
    for (int i = 0; i < 8; ++i) reply[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
    (void)co_await s->Write(reply);
    (void)co_await s->CloseWrite();
}

namespace {

Task<void> serveConnection(p2p::tcp::ConnPtr conn, const Identity& identity, p2p::Executor executor)
{
    auto up = co_await p2p::upgrade::Inbound(conn, identity.config, executor);
    if (!up) co_return;
    while (true) {
        auto s = co_await up->session->AcceptStream();
        if (!s) co_return;
        Start(ServeStream(std::move(*s)), executor);
    }
}

}  // namespace

Task<void> ServeStream(ByteStreamPtr stream)
{
    const std::vector<std::string> protocols = {std::string(EchoProtocol), std::string(SinkProtocol)};
    auto neg = co_await p2p::multistream::Handle(stream, protocols);
    if (!neg) co_return;
    if (neg->protocol == EchoProtocol)
        co_await Echo(neg->stream);
    else
        co_await Sink(neg->stream);
}

Task<void> AcceptLoop(p2p::tcp::Listener& listener, const Identity& identity)
{
    auto executor = co_await boost::asio::this_coro::executor;
    while (true) {
        auto conn = co_await listener.Accept();
        if (!conn) co_return;
        Start(serveConnection(std::move(*conn), identity, executor), executor);
    }
}

namespace {

// The first echo stream on a connection that is secured and multiplexed already.
Task<Result<EchoConnection>> firstEcho(p2p::MuxedConnPtr session)
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto raw = co_await session->OpenStream();
    if (!raw) co_return raw.error();
    auto stream = p2p::multistream::SelectLazy(*raw, std::string(EchoProtocol), executor);
    std::uint8_t byte[1] = {42};
    auto written = co_await stream->Write(byte);
    if (!written) co_return written.error();
    auto read = co_await p2p::ReadFull(*stream, byte);
    if (!read) co_return read.error();
    co_return EchoConnection{std::move(session), stream};
}

}  // namespace

Task<Result<EchoConnection>> DialEcho(p2p::Multiaddr addr, const Identity& identity)
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto conn = co_await p2p::tcp::Dial(std::move(addr));
    if (!conn) co_return conn.error();
    auto up = co_await p2p::upgrade::Outbound(*conn, identity.config, std::nullopt, executor);
    if (!up) co_return up.error();
    co_return co_await firstEcho(up->session);
}

Task<Result<EchoConnection>> DialQuicEcho(p2p::Multiaddr addr, p2p::quic::QuicTransport& transport)
{
    auto target = p2p::PeerInfoFromP2pAddr(addr);
    if (!target) co_return target.error();
    auto dialled = co_await transport.Dial(std::move(addr), target->ID);
    if (!dialled) co_return dialled.error();
    co_return co_await firstEcho(dialled->secured->conn);
}

}  // namespace bench
