// TCP transport: listening and dialling on /ip4|ip6/<addr>/tcp/<port> multiaddresses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>

#include "p2p/base/async.hpp"
#include "p2p/base/result.hpp"
#include "p2p/base/socketStream.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::tcp {

using Endpoint = asio::ip::tcp::endpoint;
using Socket = asio::ip::tcp::socket;

// A connect that takes longer than this fails: an unreachable address must not hold a dial (and
// the user waiting on it) for the system's minutes-long default.
constexpr std::chrono::seconds DialTimeout{5};

// Connections waiting in the kernel for Accept.
constexpr int ListenBacklog = 128;

enum class Errc
{
    UnsupportedAddress = 1,  // not /ip4|ip6/<addr>/tcp/<port>
};
const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

// A TCP connection as a ByteStream, with its endpoints.
class Conn : public SocketStream<Socket>
{
public:
    explicit Conn(Socket socket);
    [[nodiscard]] const Multiaddr& LocalAddr() const { return local_; }
    [[nodiscard]] const Multiaddr& RemoteAddr() const { return remote_; }

private:
    Multiaddr local_, remote_;
};
using ConnPtr = std::shared_ptr<Conn>;

// /ip4/a.b.c.d/tcp/p or /ip6/.../tcp/p, nothing before or after.
[[nodiscard]] Result<Endpoint> ToEndpoint(const Multiaddr& addr);
[[nodiscard]] Multiaddr FromEndpoint(const Endpoint& endpoint);

// Whether sockets share the listening port (SO_REUSEPORT) and outgoing connections leave from
// it, so peers see our listening port as our address. On unless the environment variable
// "LIBP2P_TCP_REUSEPORT" is "false", "f" or "0" (any case).
[[nodiscard]] bool ReusePortEnabled();

// A listening socket. Methods run on its executor.
class Listener
{
public:
    // Binds and listens on `addr` (port 0: the system picks one), with SO_REUSEADDR and, when
    // enabled, SO_REUSEPORT.
    [[nodiscard]] static Result<std::unique_ptr<Listener>> Listen(const Executor& executor, const Multiaddr& addr);

    // The bound address, with the port the system assigned.
    [[nodiscard]] const Multiaddr& Addr() const { return addr_; }
    [[nodiscard]] const Endpoint& LocalEndpoint() const { return endpoint_; }

    // Waits for the next connection (TCP_NODELAY set). Fails with StreamErrc::Closed after
    // Close. Cancelling is safe.
    [[nodiscard]] Task<Result<ConnPtr>> Accept();
    // Stops listening and releases the port; a pending Accept fails.
    void Close();

    explicit Listener(asio::ip::tcp::acceptor acceptor);

private:
    asio::ip::tcp::acceptor acceptor_;
    Endpoint endpoint_;
    Multiaddr addr_;
};

// Connects to `addr` within DialTimeout (TCP_NODELAY set). With `listenPort` (our listener's
// port, same IP family) and reuse enabled, the connection leaves from that port; if the system
// refuses that, it falls back to an ephemeral port. Executor: the caller's; cancelling is safe.
[[nodiscard]] Task<Result<ConnPtr>> Dial(Multiaddr addr, std::optional<unsigned short> listenPort = std::nullopt);

}  // namespace p2p::tcp

template <>
struct std::is_error_code_enum<p2p::tcp::Errc> : std::true_type
{};
