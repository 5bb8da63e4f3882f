// WebSocket client connections: TCP (and TLS for wss), the RFC 6455 upgrade, then a ByteStream over
// binary messages, ready for the libp2p upgrade (multistream-select, security, muxer) inside.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>
#include <type_traits>

#include <boost/asio/local/stream_protocol.hpp>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/transport/websocket/address.hpp"

namespace p2p::ws {

// Largest message we read. libp2p peers send at most a Noise frame (64 KiB) or a yamux frame per
// message; a length field above this ends the connection before its payload is read.
constexpr std::size_t MaxMessageSize = 1 << 20;
// Default limit of a whole attempt: name resolution, TCP connect, TLS and the HTTP upgrade. The
// caller passes its own per-address limit in DialOptions.
constexpr std::chrono::seconds DialTimeout{15};
// How long our CloseWrite waits for the peer's close frame and its TCP close.
constexpr std::chrono::seconds CloseTimeout{5};
// A connection from which nothing arrives for half this gets a ping; after the whole of it with
// nothing at all, it is dropped. This also bounds the wait that follows a peer's protocol
// violation, as Beast sends its close and waits for the peer's before it reports the error.
constexpr std::chrono::seconds IdleTimeout{30};
// The HTTP upgrade response's header is bounded by Beast's response parser (8 KiB); the body of a
// refusing answer by its response limit (8 MiB) and the attempt's time limit.

enum class Errc
{
    UpgradeRefused = 1,  // the server answered the upgrade with a status other than 101
    Redirected,          // a 3xx answer: never followed
    BadHandshake,        // an answer that is no valid WebSocket upgrade (not HTTP, wrong accept key)
    HeaderTooLarge,      // the upgrade response's header exceeds the parser's limit
    MessageTooLarge,     // a frame or message longer than the limit
    TextFrame,           // libp2p bytes travel in binary messages only
    ProtocolViolation,   // a malformed frame (fragmented control frame, bad opcode, ...)
    Tls,                 // the TLS handshake failed (certificate, host name, ...)
};
const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

struct DialOptions
{
    // Resolution, connect, TLS and upgrade together; past it the attempt fails with
    // p2p::Errc::Timeout ("websocket dial timed out").
    Clock::duration timeout = DialTimeout;
    std::size_t maxMessageSize = MaxMessageSize;
    Clock::duration closeTimeout = CloseTimeout;
    Clock::duration idleTimeout = IdleTimeout;
};

// An established WebSocket connection as a ByteStream: message boundaries carry no meaning, so a
// read returns whatever part of a message has arrived. The peer's close frame reads as
// StreamErrc::Eof; a TCP end without one as StreamErrc::Reset. WebSocket has no half-close:
// CloseWrite sends a close frame, which ends the connection both ways once the peer answers (js
// peers close their side at once). Reset closes the TCP connection. Pings are answered during
// reads. Executor: the dialler's; one reader and one writer at a time, as for every ByteStream.
class Conn : public ByteStream
{
public:
    // The TCP endpoint we connected from, with /ws (or /tls/ws).
    [[nodiscard]] const Multiaddr& LocalAddr() const { return local_; }
    // The dialled address without its /p2p/ part.
    [[nodiscard]] const Multiaddr& RemoteAddr() const { return remote_; }

protected:
    Conn(Multiaddr local, Multiaddr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
    void SetLocalAddr(Multiaddr local) { local_ = std::move(local); }

private:
    Multiaddr local_, remote_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Dials a WebSocket address (see ParseAddress). A DNS name is resolved here, so its name stays
// available for SNI, certificate checks and the Host header. wss verifies the server certificate
// against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the name
// (or, for an IP address without /sni, the IP). Errors name the step that failed ("tcp connect:
// ...", "tls handshake: ...", "websocket upgrade ..."). Executor: the caller's. Cancelling
// (terminal, as task groups and WithTimeout do) ends every step at once, the TLS handshake and
// the HTTP upgrade included; options.timeout bounds the attempt besides by closing its socket.
[[nodiscard]] Task<Result<ConnPtr>> Dial(const Multiaddr& addr, DialOptions options = {});

// The plain upgrade on an already connected local socket: the same client as Dial, for tests and
// the fuzzer. `addr` gives the Host header and the target.
using LocalSocket = asio::local::stream_protocol::socket;
[[nodiscard]] Task<Result<ConnPtr>> Upgrade(LocalSocket socket, const Address& addr, DialOptions options = {});

}  // namespace p2p::ws

template <>
struct std::is_error_code_enum<p2p::ws::Errc> : std::true_type
{};
