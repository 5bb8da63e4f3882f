// TCP transport: address conversion, socket options, listener and dialer.
#include "p2p/transport/tcp/tcp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/socket_base.hpp>

namespace p2p::tcp {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "tcp"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::UnsupportedAddress: return "not a TCP address";
        }
        return "tcp error";
    }
};

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Error systemError(const boost::system::error_code& ec)
{
    return Error(std::error_code(ec.value(), std::system_category()));
}

Error unsupported(const Multiaddr& addr)
{
    return Error(make_error_code(Errc::UnsupportedAddress), "not a TCP address: " + addr.String());
}

// Opens a socket of the endpoint's family with the options both listener and dialer use.
Result<Socket> openSocket(const Executor& executor, const Endpoint& local, bool bind)
{
    Socket socket(executor);
    boost::system::error_code ec;
    socket.open(local.protocol(), ec);
    if (ec) return systemError(ec);
    if (bind) {
        socket.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && ReusePortEnabled()) socket.set_option(ReusePort(true), ec);
        if (!ec) socket.bind(local, ec);
        if (ec) return systemError(ec);
    }
    return socket;
}

Task<Result<ConnPtr>> connect(Socket socket, Endpoint remote)
{
    auto [ec] = co_await socket.async_connect(remote, UseTuple);
    if (ec) co_return systemError(ec);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return systemError(ec);
    co_return std::make_shared<Conn>(std::move(socket));
}

Task<Result<ConnPtr>> dialFrom(Endpoint remote, std::optional<Endpoint> local)
{
    auto executor = co_await asio::this_coro::executor;
    auto socket = openSocket(executor, local.value_or(Endpoint(remote.protocol(), 0)), local.has_value());
    if (!socket) co_return socket.error();
    co_return co_await WithTimeout(connect(std::move(*socket), remote), DialTimeout, "dial");
}
}  // namespace

const std::error_category& ErrorCategory()
{
    static const Category category;
    return category;
}

Conn::Conn(Socket socket) : SocketStream<Socket>(std::move(socket))
{
    boost::system::error_code ec;
    const auto local = GetSocket().local_endpoint(ec);
    if (!ec) local_ = FromEndpoint(local);
    const auto remote = GetSocket().remote_endpoint(ec);
    if (!ec) remote_ = FromEndpoint(remote);
}

Result<Endpoint> ToEndpoint(const Multiaddr& addr)
{
    const auto parts = addr.Components();
    if (parts.size() != 2 || parts[1].Code() != protocol::Tcp) return unsupported(addr);
    const auto ip = parts[0].Value();
    const auto port = parts[1].Value();
    if (port.size() != 2) return unsupported(addr);
    const auto portNumber = static_cast<unsigned short>(port[0] << 8 | port[1]);
    if (parts[0].Code() == protocol::Ip4 && ip.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(ip.begin(), ip.end(), b.begin());
        return Endpoint(asio::ip::address_v4(b), portNumber);
    }
    if (parts[0].Code() == protocol::Ip6 && ip.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(ip.begin(), ip.end(), b.begin());
        return Endpoint(asio::ip::address_v6(b), portNumber);
    }
    return unsupported(addr);
}

Multiaddr FromEndpoint(const Endpoint& endpoint)
{
    // Built in binary: every connection asks for both its ends, and printing the address only
    // to parse it again cost more than the connection's own bookkeeping.
    const auto address = endpoint.address();
    std::vector<std::uint8_t> bytes;
    if (address.is_v4()) {
        const auto ip = address.to_v4().to_bytes();
        bytes.push_back(static_cast<std::uint8_t>(protocol::Ip4));
        bytes.insert(bytes.end(), ip.begin(), ip.end());
    } else {
        // A zone-scoped IPv6 address has no multiaddress without its zone: the empty address.
        if (address.to_v6().scope_id() != 0) return Multiaddr();
        const auto ip = address.to_v6().to_bytes();
        bytes.push_back(static_cast<std::uint8_t>(protocol::Ip6));
        bytes.insert(bytes.end(), ip.begin(), ip.end());
    }
    bytes.push_back(static_cast<std::uint8_t>(protocol::Tcp));
    bytes.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(endpoint.port()));
    auto parsed = Multiaddr::FromBytes(bytes);
    return parsed ? *parsed : Multiaddr();
}

bool ReusePortEnabled()
{
    const char* value = std::getenv("LIBP2P_TCP_REUSEPORT");
    if (value == nullptr) return true;
    std::string v(value);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v != "false" && v != "f" && v != "0";
}

Listener::Listener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor))
{
    boost::system::error_code ec;
    endpoint_ = acceptor_.local_endpoint(ec);
    addr_ = FromEndpoint(endpoint_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(const Executor& executor, const Multiaddr& addr)
{
    auto endpoint = ToEndpoint(addr);
    if (!endpoint) return endpoint.error();
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ReusePortEnabled()) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(ListenBacklog, ec);
    if (ec) return systemError(ec);
    return std::make_unique<Listener>(std::move(acceptor));
}

Task<Result<ConnPtr>> Listener::Accept()
{
    auto [ec, socket] = co_await acceptor_.async_accept(UseTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor_.is_open())
        co_return Error(make_error_code(StreamErrc::Closed));
    if (ec) co_return systemError(ec);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return systemError(ec);
    co_return std::make_shared<Conn>(std::move(socket));
}

void Listener::Close()
{
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

Task<Result<ConnPtr>> Dial(Multiaddr addr, std::optional<unsigned short> listenPort)
{
    auto remote = ToEndpoint(addr);
    if (!remote) co_return remote.error();
    if (listenPort && ReusePortEnabled()) {
        const Endpoint local(remote->address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                       : asio::ip::address(asio::ip::address_v6::any()),
                             *listenPort);
        auto conn = co_await dialFrom(*remote, local);
        // A timeout is the peer's answer, not the port's: do not wait for it twice.
        if (conn || conn.error() == make_error_code(p2p::Errc::Timeout)) co_return conn;
        // The system refused the shared port (say, the same four-tuple is in use): go ephemeral.
    }
    co_return co_await dialFrom(*remote, std::nullopt);
}

}  // namespace p2p::tcp
