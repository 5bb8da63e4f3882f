// Our side of the connection benchmarks at the upgrade layer (TCP, multistream-select, Noise or
// TLS, yamux) or the QUIC transport, without a host: what the host's network does for each
// connection, minus identify. Serves the same two protocols as bench.mjs.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/muxedConn.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/transport/quic/quicTransport.hpp"
#include "p2p/transport/tcp/tcp.hpp"
#include "p2p/upgrade/upgrade.hpp"

namespace bench {

// Whatever arrives is sent back; the stream ends after the remote's write side.
constexpr std::string_view EchoProtocol = "/echo/1.0.0";
// Counts what arrives until the remote half-closes, then answers with the count (8 bytes, big
// endian).
constexpr std::string_view SinkProtocol = "/bench/sink/1.0.0";

// A key pair, its TLS certificate and the upgrade configuration offering `security` only.
struct Identity
{
    p2p::PrivateKey key;
    p2p::PeerId id;
    p2p::upgrade::Config config;
};
[[nodiscard]] std::unique_ptr<Identity> MakeIdentity(std::string security);

// Runs `task` on `executor`, printing an escaped exception.
void Start(p2p::Task<void> task, const p2p::Executor& executor);

// An io_context on a thread of its own, like a host's network thread.
class Loop
{
public:
    Loop() : thread_([this] { ctx_.run(); }) {}
    ~Loop()
    {
        work_.reset();
        ctx_.stop();
        thread_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    [[nodiscard]] p2p::Executor Executor() { return ctx_.get_executor(); }

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ctx_.get_executor()};
    std::thread thread_;
};

// Runs `task` on `executor` and waits for its result (from another thread).
template <typename T>
T RunOn(const p2p::Executor& executor, p2p::Task<T> task)
{
    std::promise<std::optional<T>> done;
    auto body = [](p2p::Task<T> t, std::promise<std::optional<T>>& p) -> p2p::Task<void> {
        p.set_value(co_await std::move(t));
    };
    Start(body(std::move(task), done), executor);
    return std::move(*done.get_future().get());
}

// The two services on a stream whose protocol is already agreed.
[[nodiscard]] p2p::Task<void> Echo(p2p::ByteStreamPtr stream);
[[nodiscard]] p2p::Task<void> Sink(p2p::ByteStreamPtr stream);

// Serves one stream: answers multistream-select for the echo and sink protocols, then serves
// the chosen one.
[[nodiscard]] p2p::Task<void> ServeStream(p2p::ByteStreamPtr stream);

// Accepts connections on `listener` forever: each is upgraded as listener and each of its
// streams served. Ends when the listener closes. The identity must outlive the loop.
[[nodiscard]] p2p::Task<void> AcceptLoop(p2p::tcp::Listener& listener, const Identity& identity);

// One dialled connection with one echo stream, after its first echo reply.
struct EchoConnection
{
    p2p::MuxedConnPtr session;
    p2p::ByteStreamPtr stream;
};
// Dials `addr`, upgrades as dialer, opens a stream, proposes the echo protocol with the first
// byte (the host's path for a protocol the peer is known to serve) and waits for the echo.
[[nodiscard]] p2p::Task<p2p::Result<EchoConnection>> DialEcho(p2p::Multiaddr addr, const Identity& identity);
// The same over QUIC: `addr` ends in /p2p/<id>. One transport for every dial, as a host has, so
// its credentials are not counted per connection.
[[nodiscard]] p2p::Task<p2p::Result<EchoConnection>> DialQuicEcho(p2p::Multiaddr addr,
                                                                  p2p::quic::QuicTransport& transport);

}  // namespace bench
