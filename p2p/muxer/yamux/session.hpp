// yamux session over a byte stream: a coroutine adapter that moves bytes between the connection
// and the SessionState machine and offers its streams as ByteStreams.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/muxedConn.hpp"
#include "p2p/muxer/yamux/sessionState.hpp"

namespace p2p::yamux {

// A ping goes out at start (for the first round-trip estimate) and then this often: it keeps
// NAT bindings alive, refreshes the estimate that window auto-tuning uses, and detects a dead
// peer.
constexpr std::chrono::seconds KeepAliveInterval{30};
// A ping unanswered for this long means the peer is gone: the session closes.
constexpr std::chrono::seconds KeepAliveTimeout{10};
// On close, queued frames (the GoAway among them) get this long to leave before the connection
// is torn down regardless.
constexpr std::chrono::seconds CloseFlushTimeout{1};

class Stream;

// One multiplexed connection. All methods run on the session's executor (the network thread).
// The session runs three tasks (reader, writer, keep-alive) until the connection ends or Close;
// Wait observes their end. Streams keep the session alive.
class Session final : public MuxedConn, public std::enable_shared_from_this<Session>
{
public:
    // Takes over `connection`; role Client for the connection's dialer.
    [[nodiscard]] static std::shared_ptr<Session> Start(ByteStreamPtr connection, Role role, Executor executor);

    // Opens a stream. Fails on a closed session, after GoAway, or at MaxStreams.
    // Executor: the session's; cancelling is safe.
    [[nodiscard]] Task<Result<ByteStreamPtr>> OpenStream() override;
    // Waits for the next stream the peer opens. Fails with Errc::SessionClosed once the session
    // ended. Cancelling is safe.
    [[nodiscard]] Task<Result<ByteStreamPtr>> AcceptStream() override;

    // Tells the peer we open and accept no more streams; existing streams go on.
    void GoAway();
    // Ends the session: every stream is reset (reads and writes fail "stream reset" here and, once
    // the connection closes, at the peer), queued frames get CloseFlushTimeout to leave, then the
    // connection is closed. Never blocks; Wait for the end.
    void Close() override;
    // Waits until the session's tasks have ended, at most `limit`.
    [[nodiscard]] Task<Result<void>> Wait(Clock::duration limit) override { return group_.Wait(limit); }

    [[nodiscard]] bool Closed() const override { return state_.Closed(); }
    // Why the session ended (the connection's error, a protocol violation, Close).
    [[nodiscard]] std::optional<Error> CloseReason() const { return state_.CloseReason(); }
    [[nodiscard]] std::optional<Clock::duration> Rtt() const { return state_.Rtt(); }
    [[nodiscard]] const Executor& GetExecutor() const { return executor_; }

private:
    friend class Stream;
    struct Private
    {};

public:
    Session(Private, ByteStreamPtr connection, Role role, Executor executor);

private:
    Task<void> readLoop();
    Task<void> writeLoop();
    void keepAlivePing();
    Task<void> closeWatchdog();
    void closeWith(Error reason);
    void dispatch();
    void wakeWriter();
    void notifyStream(std::uint32_t id);
    void notifyAll();
    ByteStreamPtr makeStream(std::uint32_t id);

    ByteStreamPtr connection_;
    Executor executor_;
    SessionState state_;
    TaskGroup group_;
    Notifier acceptWake_;
    asio::steady_timer closeTimer_;
    asio::steady_timer keepAliveTimer_;
    std::deque<std::uint32_t> incoming_;
    std::map<std::uint32_t, Notifier*> streams_;  // registered by each live Stream
    std::set<std::uint32_t> blockedWriters_;      // streams waiting for queue space
    bool closing_ = false;
    bool writerRunning_ = false;
    bool writerDone_ = false;
};

// One yamux stream as a ByteStream. Destroying it without CloseWrite resets it.
class Stream : public ByteStream
{
public:
    Stream(std::shared_ptr<Session> session, std::uint32_t id);
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override;
    Task<Result<void>> CloseWrite() override;
    void Reset() override;
    bool ReadableNow() const override { return session_->state_.Readable(id_); }
    Task<Result<void>> WaitReadable() override;

    [[nodiscard]] std::uint32_t Id() const { return id_; }
    [[nodiscard]] const std::shared_ptr<Session>& GetSession() const { return session_; }

private:
    std::shared_ptr<Session> session_;
    std::uint32_t id_;
    Notifier changed_;
};

}  // namespace p2p::yamux
