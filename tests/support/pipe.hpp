// Test support: connected in-memory byte streams and a stream that fails on demand.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "p2p/base/byteStream.hpp"
#include "p2p/base/socketStream.hpp"

namespace testing_support {

using LocalSocket = boost::asio::local::stream_protocol::socket;
using PipeEnd = p2p::SocketStream<LocalSocket>;

// Two ByteStreams connected to each other through a local socket pair: what one writes the other
// reads, with the kernel's buffering and half-close semantics, like a TCP connection.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(p2p::Executor executor);

// Wraps a stream and fails its N-th operation (counting ReadSome, Write and CloseWrite from 0)
// and every later one with `error`, resetting the inner stream at that point: a connection that
// breaks after N steps.
class FailingStream : public p2p::ByteStream
{
public:
    FailingStream(p2p::ByteStreamPtr inner, std::size_t failAt, p2p::Error error)
        : inner_(std::move(inner)), failAt_(failAt), error_(std::move(error))
    {}

    p2p::Task<p2p::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
    p2p::Task<p2p::Result<void>> Write(std::span<const std::uint8_t> data) override;
    p2p::Task<p2p::Result<void>> CloseWrite() override;
    void Reset() override { inner_->Reset(); }

    // Operations attempted so far.
    [[nodiscard]] std::size_t Count() const { return count_; }

private:
    bool failNow();

    p2p::ByteStreamPtr inner_;
    std::size_t failAt_;
    p2p::Error error_;
    std::size_t count_ = 0;
};

// Runs `task` on a fresh io_context until it and everything it spawned have finished, and
// returns its result: lets tests call coroutines as plain functions.
template <typename T>
T RunTask(boost::asio::io_context& io, p2p::Task<T> task)
{
    std::optional<T> out;
    std::exception_ptr error;
    auto body = [&out](p2p::Task<T> t) -> p2p::Task<void> { out.emplace(co_await std::move(t)); };
    boost::asio::co_spawn(io, body(std::move(task)), [&](std::exception_ptr e) { error = e; });
    io.run();
    io.restart();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline void RunTask(boost::asio::io_context& io, p2p::Task<void> task)
{
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    io.restart();
    if (error) std::rethrow_exception(error);
}

}  // namespace testing_support
