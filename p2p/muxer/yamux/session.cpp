// yamux session adapter: reader, writer and keep-alive coroutines around SessionState.
#include "p2p/muxer/yamux/session.hpp"

#include <array>

namespace p2p::yamux {
namespace {
// Bytes read from the connection per call. A connection that tells when it is readable gets a
// buffer only while data is in flight (an idle session holds none), and one large enough for a
// whole Noise frame, which the secure channel then decrypts straight into it. Others keep a
// smaller one for the session's life.
constexpr std::size_t largeReadBuffer = 64 * 1024;
constexpr std::size_t smallReadBuffer = 16 * 1024;
// The writer keeps its batch buffer between batches up to this size; a larger one, from a burst,
// is freed once the writer runs out of work.
constexpr std::size_t keptWriteBuffer = 512;
}  // namespace

std::shared_ptr<Session> Session::Start(ByteStreamPtr connection, Role role, Executor executor)
{
    auto session = std::make_shared<Session>(Private{}, std::move(connection), role, executor);
    // A fresh group cannot refuse: the results are always success here.
    (void)Spawn(executor, session->readLoop(), session->group_);
    (void)Spawn(executor, session->writeLoop(), session->group_);
    (void)Spawn(executor, session->keepAlive(), session->group_);
    return session;
}

Session::Session(Private, ByteStreamPtr connection, Role role, Executor executor)
    : connection_(std::move(connection)), executor_(executor), state_(role), group_(executor), writerWake_(executor),
      acceptWake_(executor), closeTimer_(executor), keepAliveTimer_(executor)
{}

ByteStreamPtr Session::makeStream(std::uint32_t id) { return std::make_shared<Stream>(shared_from_this(), id); }

Task<Result<ByteStreamPtr>> Session::OpenStream()
{
    auto id = state_.Open();
    if (!id) co_return id.error();
    wakeWriter();
    co_return makeStream(*id);
}

Task<Result<ByteStreamPtr>> Session::AcceptStream()
{
    auto self = shared_from_this();
    for (;;) {
        if (!incoming_.empty()) {
            const std::uint32_t id = incoming_.front();
            incoming_.pop_front();
            co_return makeStream(id);
        }
        if (state_.Closed()) co_return Error(make_error_code(Errc::SessionClosed));
        if (!co_await acceptWake_.Wait()) co_return Error(make_error_code(StreamErrc::Closed));
    }
}

void Session::GoAway()
{
    state_.GoAway(GoAwayCode::Normal);
    wakeWriter();
}

void Session::Close()
{
    // Some peers (js) take a connection that ends after a normal GoAway for a clean end of every
    // stream; an RST each tells them the streams were cut off.
    state_.ResetAll();
    state_.GoAway(GoAwayCode::Normal);
    closeWith(Error(make_error_code(Errc::SessionClosed)));
}

void Session::closeWith(Error reason)
{
    state_.Close(std::move(reason));
    if (closing_) return;
    closing_ = true;
    // Streams the application never accepted die with the session.
    for (std::uint32_t id : incoming_) state_.Release(id);
    incoming_.clear();
    notifyAll();
    acceptWake_.Notify();
    wakeWriter();
    keepAliveTimer_.cancel();
    (void)Spawn(executor_, closeWatchdog(), group_);
}

void Session::notifyStream(std::uint32_t id)
{
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->Notify();
}

void Session::notifyAll()
{
    for (auto& [id, notifier] : streams_) notifier->Notify();
}

void Session::dispatch()
{
    for (const Event& e : state_.TakeEvents()) {
        switch (e.kind) {
        case Event::Kind::Incoming:
            incoming_.push_back(e.streamId);
            acceptWake_.Notify();
            break;
        case Event::Kind::Changed: notifyStream(e.streamId); break;
        case Event::Kind::GoAway:
        case Event::Kind::Pong: break;
        }
    }
    if (state_.QueuedOutput() > 0) wakeWriter();
}

Task<void> Session::readLoop()
{
    auto self = shared_from_this();
    std::unique_ptr<std::uint8_t[]> buf;
    std::size_t size = smallReadBuffer;
    for (;;) {
        if (!connection_->ReadableNow()) {
            // It can tell, so it need not hold a buffer while idle.
            size = largeReadBuffer;
            buf.reset();
            (void)co_await connection_->WaitReadable();
        }
        if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        auto n = co_await connection_->ReadSome(std::span(buf.get(), size));
        if (!n) {
            // The connection is gone: every stream ends with "stream reset".
            closeWith(n.error());
            dispatch();
            co_return;
        }
        auto received = state_.Receive(std::span(buf.get(), *n), Clock::now());
        dispatch();
        if (!received || state_.Closed()) {
            closeWith(received ? *state_.CloseReason() : received.error());
            co_return;
        }
    }
}

Task<void> Session::writeLoop()
{
    auto self = shared_from_this();
    std::vector<std::uint8_t> out;
    for (;;) {
        if (state_.QueuedOutput() == 0) {
            if (state_.Closed()) break;
            if (out.capacity() > keptWriteBuffer) out = {};
            state_.TrimOutput(keptWriteBuffer);
            if (!co_await writerWake_.Wait()) break;
            continue;
        }
        // The batch is swapped out, so the queue keeps the buffer this one had.
        out.clear();
        state_.TakeOutput(out);
        // Writers waiting for queue space may go on while this batch is on its way.
        for (std::uint32_t id : std::exchange(blockedWriters_, {})) notifyStream(id);
        auto wrote = co_await connection_->Write(out);
        if (!wrote) {
            closeWith(wrote.error());
            break;
        }
    }
    connection_->Reset();
    writerDone_ = true;
    closeTimer_.cancel();
}

Task<void> Session::closeWatchdog()
{
    auto self = shared_from_this();
    if (writerDone_) co_return;
    closeTimer_.expires_after(CloseFlushTimeout);
    co_await closeTimer_.async_wait(UseTuple);
    // Either the writer finished (and cancelled us) or the peer does not read: close anyway.
    connection_->Reset();
}

Task<void> Session::keepAlive()
{
    auto self = shared_from_this();
    auto& timer = keepAliveTimer_;
    for (;;) {
        // Checked before every wait: a close that came first cannot cancel a wait not yet begun.
        if (state_.Closed()) co_return;
        state_.Ping(Clock::now());
        wakeWriter();
        timer.expires_after(KeepAliveTimeout);
        co_await timer.async_wait(UseTuple);
        if (state_.Closed()) co_return;
        if (state_.PingOutstanding()) {
            closeWith(Error(make_error_code(Errc::KeepAliveTimeout)));
            co_return;
        }
        timer.expires_after(KeepAliveInterval - KeepAliveTimeout);
        co_await timer.async_wait(UseTuple);
        if (state_.Closed()) co_return;
    }
}

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id)
    : session_(std::move(session)), id_(id), changed_(session_->executor_)
{
    session_->streams_[id_] = &changed_;
}

Stream::~Stream()
{
    session_->streams_.erase(id_);
    session_->blockedWriters_.erase(id_);
    session_->state_.Release(id_);
    session_->wakeWriter();
}

Task<Result<std::size_t>> Stream::ReadSome(std::span<std::uint8_t> buf)
{
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        auto n = session_->state_.Read(id_, buf, Clock::now());
        if (!n) co_return n.error();
        if (*n > 0) {
            session_->wakeWriter();  // a window update may be queued
            co_return *n;
        }
        if (!co_await changed_.Wait()) co_return Error(make_error_code(StreamErrc::Closed));
    }
}

Task<Result<void>> Stream::WaitReadable()
{
    for (;;) {
        if (ReadableNow()) co_return Result<void>{};
        const bool woke = co_await changed_.Wait();
        if (!woke) co_return Error(make_error_code(StreamErrc::Closed));
    }
}

Task<Result<void>> Stream::Write(std::span<const std::uint8_t> data)
{
    while (!data.empty()) {
        auto n = session_->state_.Write(id_, data);
        if (!n) co_return n.error();
        if (*n > 0) {
            data = data.subspan(*n);
            session_->wakeWriter();
            continue;
        }
        // No send window or a full queue: a window update or the writer's progress wakes us.
        session_->blockedWriters_.insert(id_);
        if (!co_await changed_.Wait()) co_return Error(make_error_code(StreamErrc::Closed));
    }
    co_return Result<void>{};
}

Task<Result<void>> Stream::CloseWrite()
{
    auto r = session_->state_.CloseWrite(id_);
    session_->wakeWriter();
    co_return r;
}

void Stream::Reset()
{
    session_->state_.Reset(id_);
    session_->wakeWriter();
    changed_.Notify();
}

}  // namespace p2p::yamux
