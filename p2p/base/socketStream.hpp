// SocketStream: a ByteStream over an Asio stream socket (TCP, or a local socket pair in tests).
#pragma once

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "p2p/base/byteStream.hpp"

namespace p2p {

// Maps a socket error to the stream's: a clean end is Eof, a torn connection Reset, our own
// close Closed; anything else keeps its system code.
inline Error SocketError(const boost::system::error_code& ec)
{
    namespace error = asio::error;
    if (ec == error::eof) return Error(make_error_code(StreamErrc::Eof));
    if (ec == error::connection_reset || ec == error::broken_pipe || ec == error::connection_aborted)
        return Error(make_error_code(StreamErrc::Reset));
    if (ec == error::operation_aborted || ec == error::bad_descriptor)
        return Error(make_error_code(StreamErrc::Closed));
    return Error(std::error_code(ec.value(), std::system_category()));
}

template <typename Socket>
class SocketStream : public ByteStream
{
public:
    explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override
    {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), UseTuple);
        if (ec) co_return SocketError(ec);
        co_return n;
    }
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override
    {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), UseTuple);
        if (ec) co_return SocketError(ec);
        co_return Result<void>{};
    }
    Task<Result<void>> CloseWrite() override
    {
        boost::system::error_code ec;
        socket_.shutdown(Socket::shutdown_send, ec);
        if (ec) co_return SocketError(ec);
        co_return Result<void>{};
    }
    void Reset() override
    {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    bool ReadableNow() const override
    {
        boost::system::error_code ec;
        return socket_.available(ec) > 0 || ec;
    }
    Task<Result<void>> WaitReadable() override
    {
        if (ReadableNow()) co_return Result<void>{};
        // Errors are left to the read that follows, which reports them as reads do.
        (void)co_await socket_.async_wait(Socket::wait_read, UseTuple);
        co_return Result<void>{};
    }

    Socket& GetSocket() { return socket_; }

private:
    Socket socket_;
};

}  // namespace p2p
