// The WebSocket client on Boost.Beast; the only file that includes Beast, as it is slow to compile.
#include "p2p/transport/websocket/dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "p2p/base/format.hpp"
#include "p2p/base/socketStream.hpp"
#include "p2p/transport/tcp/tcp.hpp"

namespace p2p::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using TcpSocket = asio::ip::tcp::socket;
using TlsSocket = asio::ssl::stream<TcpSocket>;

class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "websocket"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::UpgradeRefused: return "websocket upgrade refused";
        case Errc::Redirected: return "websocket upgrade redirected (not followed)";
        case Errc::BadHandshake: return "invalid websocket upgrade response";
        case Errc::HeaderTooLarge: return "websocket upgrade response header too large";
        case Errc::MessageTooLarge: return "websocket message too large";
        case Errc::TextFrame: return "websocket text frame";
        case Errc::ProtocolViolation: return "websocket protocol violation";
        case Errc::Tls: return "tls handshake failed";
        }
        return "websocket error";
    }
};

Error wsError(Errc code, std::string text) { return Error(make_error_code(code), std::move(text)); }

// Errors of an established connection, in the ByteStream's terms where they have one.
Error streamError(const beast::error_code& ec)
{
    if (ec == websocket::error::closed) return Error(make_error_code(StreamErrc::Eof));
    // A TCP or TLS end without a close frame is no clean end.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return Error(make_error_code(StreamErrc::Reset));
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
        return wsError(Errc::MessageTooLarge, Sprintf("websocket message longer than the limit: %s", ec.message()));
    if (ec == websocket::condition::protocol_violation)
        return wsError(Errc::ProtocolViolation, "websocket protocol violation: " + ec.message());
    return SocketError(ec);
}

// A read that ends without our Reset: Beast's own timer closed the socket when the peer went
// silent (idle, or after a violation while Beast waited for its close).
Error readError(const beast::error_code& ec)
{
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return MakeError(p2p::Errc::Timeout, "websocket peer silent past the idle limit");
    return streamError(ec);
}

// A Host header value: the name (or IP, bracketed for IPv6) and the port where it is not the
// scheme's default.
std::string hostHeader(const Address& a)
{
    std::string host = a.serverName.empty() ? a.host : a.serverName;
    if (a.serverName.empty() && a.family == protocol::Ip6) host = "[" + host + "]";
    if (a.port != (a.secure ? 443 : 80)) host += ":" + std::to_string(a.port);
    return host;
}

template <typename Next>
class BeastConn final : public Conn
{
public:
    template <typename... Args>
    BeastConn(std::shared_ptr<asio::ssl::context> tls, Multiaddr local, Multiaddr remote, Args&&... args)
        : Conn(std::move(local), std::move(remote)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...)
    {}

    websocket::stream<Next>& Stream() { return ws_; }
    using Conn::SetLocalAddr;

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override
    {
        if (buf.empty()) co_return std::size_t{0};
        for (;;) {
            if (failed_) co_return *failed_;
            auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), UseTuple);
            if (ec && failed_) co_return *failed_;  // our own Reset
            if (ec) co_return fail(readError(ec));
            // Our libp2p bytes are binary; a text message is a peer speaking something else.
            if (ws_.got_text()) {
                failed_ = wsError(Errc::TextFrame, "websocket text frame on a binary connection");
                Reset();
                co_return *failed_;
            }
            // Empty frames and messages carry nothing: read on.
            if (n != 0) co_return n;
        }
    }

    Task<Result<void>> Write(std::span<const std::uint8_t> data) override
    {
        if (failed_) co_return *failed_;
        if (data.empty()) co_return Result<void>{};
        auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), UseTuple);
        if (ec) co_return fail(streamError(ec));
        co_return Result<void>{};
    }

    Task<Result<void>> CloseWrite() override
    {
        if (failed_) co_return *failed_;
        // Bounded by the stream's closing-handshake timeout (configure).
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, UseTuple);
        if (ec && ec != websocket::error::closed) {
            Reset();
            co_return streamError(ec);
        }
        co_return Result<void>{};
    }

    ~BeastConn() override { stopTimer(); }

    void Reset() override
    {
        if (!failed_) failed_ = Error(make_error_code(StreamErrc::Closed));
        Abort();
    }

    // Reset without marking the stream as closed by us: for the dial's watchdog.
    void Abort()
    {
        stopTimer();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

private:
    Error fail(Error e)
    {
        if (!failed_) failed_ = e;
        stopTimer();
        return e;
    }

    // Beast leaves its ping and idle timer armed on a stream that failed or that we closed, which
    // would hold the executor's work (and a host's shutdown) until it fires.
    void stopTimer()
    {
        websocket::stream_base::timeout off{};
        off.handshake_timeout = websocket::stream_base::none();
        off.idle_timeout = websocket::stream_base::none();
        off.keep_alive_pings = false;
        ws_.set_option(off);
    }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the TLS stream that uses it
    websocket::stream<Next> ws_;
    std::optional<Error> failed_;
};

template <typename Next>
void setTimeouts(websocket::stream<Next>& ws, Clock::duration handshake, Clock::duration idle, bool pings);

// Options every client stream gets: binary messages, the message bound, frames as written (no
// re-fragmenting into small pieces), and no compression (never offered).
template <typename Next>
void configure(websocket::stream<Next>& ws, const DialOptions& options)
{
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(options.maxMessageSize);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    ws.set_option(pmd);
    setTimeouts(ws, options.timeout, websocket::stream_base::none(), false);
}

// Beast bounds opening and closing handshakes by one timeout: the attempt's limit while we open
// (the watchdog holds the same), the close limit afterwards. Its idle timer also runs while Beast
// closes after a protocol violation, where the handshake timeout is not armed.
template <typename Next>
void setTimeouts(websocket::stream<Next>& ws, Clock::duration handshake, Clock::duration idle, bool pings)
{
    websocket::stream_base::timeout t{};
    t.handshake_timeout = handshake;
    t.idle_timeout = idle;
    t.keep_alive_pings = pings;
    ws.set_option(t);
}

template <typename Next>
void setOpenTimeouts(websocket::stream<Next>& ws, const DialOptions& options)
{
    setTimeouts(ws, options.closeTimeout, options.idleTimeout, true);
}

// The RFC 6455 client handshake on a connected (and for wss, TLS-secured) stream.
template <typename Next>
Task<Result<void>> upgrade(websocket::stream<Next>& ws, const Address& a)
{
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, hostHeader(a), a.target, UseTuple);
    if (!ec) co_return Result<void>{};
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        co_return wsError(Errc::HeaderTooLarge, "websocket upgrade response header longer than 8192 bytes");
    const unsigned status = response.result_int();
    if (status >= 300 && status < 400) {
        const auto location = response[http::field::location];
        co_return wsError(Errc::Redirected,
                          Sprintf("websocket upgrade answered HTTP %d redirecting to %q: not followed", status,
                                  std::string(location)));
    }
    if (ec == websocket::error::upgrade_declined && status != 0 && status != 101)
        co_return wsError(Errc::UpgradeRefused,
                          Sprintf("websocket upgrade refused: HTTP %d %s", status, std::string(response.reason())));
    if (ec.category() == websocket::make_error_code(websocket::error::no_connection_upgrade).category())
        co_return wsError(Errc::BadHandshake, "invalid websocket upgrade response: " + ec.message());
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        co_return wsError(Errc::BadHandshake, "invalid websocket upgrade response: " + ec.message());
    co_return SocketError(ec);
}

// Fires once at the attempt's deadline: closes the socket, which ends whatever step is running,
// and the resolver.
class Watchdog
{
public:
    Watchdog(const Executor& executor, Clock::duration limit, std::function<void()> onExpire)
        : timer_(executor, limit), expired_(std::make_shared<bool>(false))
    {
        timer_.async_wait([expired = expired_, onExpire = std::move(onExpire)](const beast::error_code& ec) {
            if (ec) return;
            *expired = true;
            onExpire();
        });
    }
    ~Watchdog() { timer_.cancel(); }
    [[nodiscard]] bool Expired() const { return *expired_; }

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> expired_;
};

Error timedOut() { return MakeError(p2p::Errc::Timeout, "websocket dial timed out"); }

Task<Result<std::vector<asio::ip::tcp::endpoint>>> endpoints(std::shared_ptr<asio::ip::tcp::resolver> resolver,
                                                             const Address& a)
{
    std::vector<asio::ip::tcp::endpoint> out;
    if (!a.hostIsName) {
        beast::error_code ec;
        const auto ip = asio::ip::make_address(a.host, ec);
        if (ec) co_return MakeError(p2p::Errc::InvalidArgument, "invalid IP address " + a.host);
        out.emplace_back(ip, a.port);
        co_return out;
    }
    auto [ec, results] = co_await resolver->async_resolve(a.host, std::to_string(a.port), UseTuple);
    if (ec) co_return MakeError(p2p::Errc::InvalidArgument, Sprintf("resolving %s: %s", a.host, ec.message()));
    for (const auto& entry : results) {
        const auto ip = entry.endpoint().address();
        if (a.family == protocol::Dns4 && !ip.is_v4()) continue;
        if (a.family == protocol::Dns6 && !ip.is_v6()) continue;
        out.push_back(entry.endpoint());
    }
    if (out.empty()) co_return MakeError(p2p::Errc::InvalidArgument, "resolving " + a.host + ": no addresses");
    co_return out;
}

Result<std::shared_ptr<asio::ssl::context>> clientContext()
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return wsError(Errc::Tls, "tls set-up: " + ec.message());
    return ctx;
}

// SNI and the name check: the server name, or for a bare IP the IP itself.
Result<void> setPeerName(TlsSocket& tls, const Address& a)
{
    SSL* ssl = tls.native_handle();
    if (!a.serverName.empty()) {
        if (SSL_set_tlsext_host_name(ssl, a.serverName.c_str()) != 1 || SSL_set1_host(ssl, a.serverName.c_str()) != 1)
            return wsError(Errc::Tls, "tls set-up: invalid server name " + a.serverName);
        return {};
    }
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), a.host.c_str()) != 1)
        return wsError(Errc::Tls, "tls set-up: invalid IP " + a.host);
    return {};
}

Error tlsError(TlsSocket& tls, const beast::error_code& ec)
{
    const long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK)
        return wsError(Errc::Tls, Sprintf("tls handshake: certificate verify failed: %s",
                                          std::string(X509_verify_cert_error_string(verify))));
    return wsError(Errc::Tls, "tls handshake: " + ec.message());
}

Multiaddr localAddr(const TcpSocket& socket, bool secure)
{
    beast::error_code ec;
    const auto endpoint = socket.local_endpoint(ec);
    if (ec) return {};
    auto ws = Multiaddr::Parse(secure ? "/tls/ws" : "/ws");
    return tcp::FromEndpoint(endpoint).Encapsulate(*ws);
}

template <typename Next>
Task<Result<ConnPtr>> dialOver(std::shared_ptr<BeastConn<Next>> conn, Address a, DialOptions options,
                               std::shared_ptr<asio::ip::tcp::resolver> resolver, Watchdog& watchdog)
{
    auto found = co_await endpoints(resolver, a);
    if (watchdog.Expired()) co_return timedOut();
    if (!found) co_return found.error();
    auto& socket = beast::get_lowest_layer(conn->Stream());
    {
        auto [ec, endpoint] = co_await asio::async_connect(socket, *found, UseTuple);
        if (watchdog.Expired()) co_return timedOut();
        if (ec) co_return Error(SocketError(ec)).With("tcp connect");
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        conn->SetLocalAddr(localAddr(socket, a.secure));
    }
    if constexpr (std::is_same_v<Next, TlsSocket>) {
        auto& tls = conn->Stream().next_layer();
        if (auto named = setPeerName(tls, a); !named) co_return named.error();
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, UseTuple);
        if (watchdog.Expired()) co_return timedOut();
        if (ec) co_return tlsError(tls, ec);
    }
    configure(conn->Stream(), options);
    auto upgraded = co_await upgrade(conn->Stream(), a);
    if (watchdog.Expired()) co_return timedOut();
    if (!upgraded) co_return upgraded.error();
    setOpenTimeouts(conn->Stream(), options);
    co_return std::static_pointer_cast<Conn>(conn);
}

}  // namespace

const std::error_category& ErrorCategory()
{
    static const Category category;
    return category;
}

Task<Result<ConnPtr>> Dial(const Multiaddr& addr, DialOptions options)
{
    auto parsed = ParseAddress(addr);
    if (!parsed) co_return parsed.error();
    const Address a = std::move(*parsed);
    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
    if (!a.secure) {
        auto conn = std::make_shared<BeastConn<TcpSocket>>(nullptr, Multiaddr(), a.transport, executor);
        std::weak_ptr<BeastConn<TcpSocket>> weak = conn;
        Watchdog watchdog(executor, options.timeout, [weak, resolver] {
            resolver->cancel();
            if (auto c = weak.lock()) c->Abort();
        });
        co_return co_await dialOver(conn, a, options, resolver, watchdog);
    }
    auto tls = clientContext();
    if (!tls) co_return tls.error();
    auto conn = std::make_shared<BeastConn<TlsSocket>>(*tls, Multiaddr(), a.transport, executor, **tls);
    std::weak_ptr<BeastConn<TlsSocket>> weak = conn;
    Watchdog watchdog(executor, options.timeout, [weak, resolver] {
        resolver->cancel();
        if (auto c = weak.lock()) c->Abort();
    });
    co_return co_await dialOver(conn, a, options, resolver, watchdog);
}

Task<Result<ConnPtr>> Upgrade(LocalSocket socket, const Address& addr, DialOptions options)
{
    auto conn = std::make_shared<BeastConn<LocalSocket>>(nullptr, Multiaddr(), addr.transport, std::move(socket));
    configure(conn->Stream(), options);
    std::weak_ptr<BeastConn<LocalSocket>> weak = conn;
    Watchdog watchdog(co_await asio::this_coro::executor, options.timeout, [weak] {
        if (auto c = weak.lock()) c->Abort();
    });
    auto upgraded = co_await upgrade(conn->Stream(), addr);
    if (watchdog.Expired()) co_return timedOut();
    if (!upgraded) co_return upgraded.error();
    setOpenTimeouts(conn->Stream(), options);
    co_return std::static_pointer_cast<Conn>(conn);
}

}  // namespace p2p::ws
