// For two-sided fuzz targets: two connected in-memory byte streams whose bytes move only when the
// target says so, and in the amounts it says, so the fuzz input decides how each direction is
// split and how the two directions interleave. Coroutines run on an io_context that the target
// polls after every step; nothing waits on a clock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"

namespace fuzzing {

class ScriptedEnd : public p2p::ByteStream
{
public:
    explicit ScriptedEnd(const p2p::Executor& executor) : readable_(executor) {}

    // Links the two ends; each end keeps a plain pointer to the other, both live in a ScriptedPipe.
    void Connect(ScriptedEnd* peer) { peer_ = peer; }

    p2p::Task<p2p::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override
    {
        for (;;) {
            if (reset_) co_return p2p::Error(make_error_code(p2p::StreamErrc::Reset));
            if (!inbox_.empty() && !buf.empty()) {
                const std::size_t n = std::min(buf.size(), inbox_.size());
                std::copy_n(inbox_.begin(), n, buf.begin());
                inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
                co_return n;
            }
            if (eof_) co_return p2p::Error(make_error_code(p2p::StreamErrc::Eof));
            const bool woken = co_await readable_.Wait();
            if (!woken) co_return p2p::Error(make_error_code(p2p::StreamErrc::Closed));
        }
    }

    p2p::Task<p2p::Result<void>> Write(std::span<const std::uint8_t> data) override
    {
        if (reset_) co_return p2p::Error(make_error_code(p2p::StreamErrc::Reset));
        if (writeClosed_) co_return p2p::Error(make_error_code(p2p::StreamErrc::Closed));
        outbox_.insert(outbox_.end(), data.begin(), data.end());
        co_return p2p::Result<void>{};
    }

    p2p::Task<p2p::Result<void>> CloseWrite() override
    {
        writeClosed_ = true;
        co_return p2p::Result<void>{};
    }

    void Reset() override
    {
        reset_ = true;
        readable_.Notify();
        if (peer_ && !peer_->reset_) {
            peer_->reset_ = true;
            peer_->readable_.Notify();
        }
    }

    // Moves up to n written bytes to the peer's inbox; once all are moved after CloseWrite the
    // peer reads EOF. Returns the bytes moved.
    std::size_t Deliver(std::size_t n)
    {
        n = std::min(n, outbox_.size());
        if (n > 0 && !peer_->reset_) {
            peer_->inbox_.insert(peer_->inbox_.end(), outbox_.begin(),
                                 outbox_.begin() + static_cast<std::ptrdiff_t>(n));
            peer_->readable_.Notify();
        }
        outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(n));
        if (outbox_.empty() && writeClosed_ && !peer_->eof_) {
            peer_->eof_ = true;
            peer_->readable_.Notify();
        }
        return n;
    }
    [[nodiscard]] std::size_t Pending() const { return outbox_.size(); }
    [[nodiscard]] bool IsReset() const { return reset_; }

private:
    ScriptedEnd* peer_ = nullptr;
    p2p::Notifier readable_;
    std::deque<std::uint8_t> inbox_;
    std::deque<std::uint8_t> outbox_;
    bool eof_ = false;
    bool writeClosed_ = false;
    bool reset_ = false;
};

struct ScriptedPipe
{
    explicit ScriptedPipe(const p2p::Executor& executor)
        : a(std::make_shared<ScriptedEnd>(executor)), b(std::make_shared<ScriptedEnd>(executor))
    {
        a->Connect(b.get());
        b->Connect(a.get());
    }
    std::shared_ptr<ScriptedEnd> a, b;
};

// Starts a coroutine on io; an exception escaping it is a bug the fuzzer must see.
inline void Start(boost::asio::io_context& io, p2p::Task<void> task)
{
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::terminate();
    });
}

// Runs everything that is ready, until nothing is.
inline void Settle(boost::asio::io_context& io)
{
    io.restart();
    io.poll();
}

}  // namespace fuzzing
