// yamux session adapter: the reader, an on-demand writer and the keep-alive timer around SessionState.
#include "p2p/muxer/yamux/session.hpp"

#include <array>

#include <boost/asio/dispatch.hpp>

namespace p2p::yamux {
namespace {
// Bytes read from the connection per call. A connection that tells when it is readable gets a
// buffer only while data is in flight (an idle session holds none), and one large enough for a
// whole Noise frame, which the secure channel then decrypts straight into it. Others keep a
// smaller one for the session's life.
constexpr std::size_t largeReadBuffer = 64 * 1024;
constexpr std::size_t smallReadBuffer = 16 * 1024;
// The output queue keeps its buffer between bursts up to this size; a larger one, from a burst,
// is freed once the writer runs out of work.
constexpr std::size_t keptWriteBuffer = 512;
}  // namespace

std::shared_ptr<Session> Session::Start(ByteStreamPtr connection, Role role, Executor executor)
{
    auto session = std::make_shared<Session>(Private{}, std::move(connection), role, executor);
    // A fresh group cannot refuse: the results are always success here.
    (void)Spawn(executor, session->readLoop(), session->group_);
    // On the session's executor, as a spawned task would start: inline when already there.
    asio::dispatch(executor, [session] { session->keepAlivePing(); });
    return session;
}

Session::Session(Private, ByteStreamPtr connection, Role role, Executor executor)
    : connection_(std::move(connection)), executor_(executor), state_(role), group_(executor),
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

// The writer runs only while there is something to send (or the close to finish): an idle
// connection holds no writer task, about 1.4 KiB less per connection.
void Session::wakeWriter()
{
    if (writerRunning_ || writerDone_) return;
    if (state_.QueuedOutput() == 0 && !state_.Closed()) return;
    writerRunning_ = true;
    (void)Spawn(executor_, writeLoop(), group_);
}

Task<void> Session::writeLoop()
{
    // Started from wakeWriter, this runs at once up to the first write, inside whoever queued:
    // nothing below may assume the caller has finished. (Deferring the start by a post cost about
    // 4 % of the handshake rate.)
    auto self = shared_from_this();
    std::vector<std::uint8_t> out;
    while (state_.QueuedOutput() > 0) {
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
    if (!state_.Closed()) {
        // Out of work: the next queued frame starts a writer again. No wait lies between the
        // check above and this, so no frame can be missed.
        state_.TrimOutput(keptWriteBuffer);
        writerRunning_ = false;
        co_return;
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

// A timer callback rather than a coroutine: an idle connection then holds one pending timer wait
// instead of a task's frames, about 1.4 KiB less per connection. The pending wait holds the
// session, as the task did, until the close cancels it.
void Session::keepAlivePing()
{
    if (state_.Closed()) return;
    state_.Ping(Clock::now());
    wakeWriter();
    keepAliveTimer_.expires_after(KeepAliveTimeout);
    keepAliveTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->state_.Closed()) return;
        if (self->state_.PingOutstanding()) {
            self->closeWith(Error(make_error_code(Errc::KeepAliveTimeout)));
            return;
        }
        self->keepAliveTimer_.expires_after(KeepAliveInterval - KeepAliveTimeout);
        self->keepAliveTimer_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->keepAlivePing();
        });
    });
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
