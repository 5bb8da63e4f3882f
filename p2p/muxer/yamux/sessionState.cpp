// yamux session state machine.
#include "p2p/muxer/yamux/sessionState.hpp"

#include <algorithm>
#include <limits>

#include "p2p/base/byteStream.hpp"

namespace p2p::yamux {

// Only the first failure queues a GoAway and closes the session. Later calls just build the error,
// so callers can always write `return fail(...)`.
Result<void> SessionState::fail(Errc code)
{
    if (!closed_) {
        const auto goAway = code == Errc::KeepAliveTimeout || code == Errc::SendQueueFull ? GoAwayCode::InternalError
                                                                                          : GoAwayCode::ProtocolError;
        // The peer learns why, if it still reads; the adapter flushes this before closing.
        queue(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(goAway));
        goAwaySent_ = true;
        // Close leaves output_ alone, so the GoAway queued above can still be fetched with
        // TakeOutput.
        Close(Error(make_error_code(code)));
    }
    return Error(make_error_code(code));
}

Result<void> SessionState::checkOpen() const
{
    if (closed_) return Error(make_error_code(Errc::SessionClosed));
    return {};
}

// `length` is passed apart from the payload because control frames carry a value in that field: a
// ping value, a GoAway code or a window increment. No limit is enforced here; Write and Receive
// check the size of output_.
void SessionState::queue(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                         std::span<const std::uint8_t> payload)
{
    const auto header = EncodeHeader({type, flags, id, length});
    output_.insert(output_.end(), header.begin(), header.end());
    output_.insert(output_.end(), payload.begin(), payload.end());
}

std::vector<Event> SessionState::TakeEvents() { return std::exchange(events_, {}); }

std::vector<std::uint8_t> SessionState::TakeOutput() { return std::exchange(output_, {}); }

// Alternates between collecting a header and consuming its payload. headerBuf_ and payloadLeft_
// survive between calls, so a frame may be cut at any byte.
Result<void> SessionState::Receive(std::span<const std::uint8_t> bytes, Clock::time_point now)
{
    if (closed_) return Error(make_error_code(Errc::SessionClosed));
    while (!bytes.empty()) {
        if (payloadLeft_ > 0) {
            const std::size_t n = std::min<std::size_t>(payloadLeft_, bytes.size());
            onData(bytes.first(n));
            bytes = bytes.subspan(n);
            payloadLeft_ -= static_cast<std::uint32_t>(n);
            // A FIN on a data frame counts only after its last payload byte; set earlier, a reader
            // that drained the buffer mid-frame would get Eof too soon. The stream is looked up
            // again because Release may have erased it between two calls.
            if (payloadLeft_ == 0 && payloadStream_ != 0) {
                auto it = streams_.find(payloadStream_);
                if (it != streams_.end() && (payloadFlags_ & flag::Fin)) {
                    it->second.remoteFin = true;
                    event(Event::Kind::Changed, payloadStream_);
                }
            }
            continue;
        }
        const std::size_t need = HeaderSize - headerBuf_.size();
        const std::size_t n = std::min(need, bytes.size());
        headerBuf_.insert(headerBuf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (headerBuf_.size() < HeaderSize) break;
        auto header = DecodeHeader(headerBuf_);
        headerBuf_.clear();
        if (!header) return fail(static_cast<Errc>(header.error().Code().value()));
        if (auto r = onHeader(*header, now); !r) return r;
        // Checked after every header, since handling one may queue a reply even when nobody calls
        // TakeOutput in between.
        if (output_.size() > MaxQueuedOutput) return fail(Errc::SendQueueFull);
        // onHeader reports success in this case, so the loop has to test closed_ itself. The
        // remaining bytes are dropped.
        if (closed_) break;  // the peer's GoAway with an error code ended the session
    }
    return {};
}

Result<void> SessionState::onHeader(const FrameHeader& h, Clock::time_point now)
{
    switch (h.type) {
    case FrameType::Ping:
        if (h.flags & flag::Syn) {
            queue(FrameType::Ping, flag::Ack, 0, h.length);
        } else if ((h.flags & flag::Ack) && pingSent_ && h.length == pingValue_) {
            // Only the answer to the latest ping is timed. Clearing pingSent_ then makes a
            // duplicate answer count for nothing.
            rtt_ = now - *pingSent_;
            pingSent_.reset();
            event(Event::Kind::Pong, 0);
        }
        return {};
    case FrameType::GoAway:
        goAwayReceived_ = true;
        event(Event::Kind::GoAway, 0);
        if (h.length != static_cast<std::uint32_t>(GoAwayCode::Normal)) {
            // The peer ends the session with an error: nothing more will arrive.
            Close(Error(make_error_code(Errc::GoAway)));
        }
        return {};
    case FrameType::Data:
    case FrameType::WindowUpdate: break;
    }

    if (h.streamId == 0) return fail(Errc::ProtocolError);
    const bool data = h.type == FrameType::Data;
    auto it = streams_.find(h.streamId);
    if (h.flags & flag::Syn) {
        // A new ID must be unused and have the peer's parity: for a Client, a SYN for stream 4
        // passes and one for stream 3 is a violation.
        if (it != streams_.end() || ours(h.streamId)) return fail(Errc::ProtocolError);
        if (goAwaySent_ || streams_.size() >= MaxStreams) {
            // Refuse the stream, not the session: the peer may retry later.
            queue(FrameType::WindowUpdate, flag::Rst, h.streamId, 0);
            if (data) {
                // The refused frame's body still has to be skipped, or its bytes would be parsed
                // as the next header.
                payloadLeft_ = h.length;
                payloadStream_ = 0;
            }
            return {};
        }
        // Control falls through after this, so a window increment, data, FIN or RST carried by the
        // SYN frame itself also applies to the new stream.
        it = streams_.emplace(h.streamId, Stream{}).first;
        queue(FrameType::WindowUpdate, flag::Ack, h.streamId, 0);
        event(Event::Kind::Incoming, h.streamId);
    }
    if (it == streams_.end()) {
        // A stream we already forgot (closed or reset): drop the frame, body included.
        if (data) {
            payloadLeft_ = h.length;
            payloadStream_ = 0;
        }
        return {};
    }
    Stream& s = it->second;
    if (h.flags & flag::Rst) {
        if (!s.reset) {
            // What arrived before the reset stays readable: a peer may answer and reset at once
            // (js peers refusing a relay circuit do), and whether the answer is read must not
            // depend on whether both frames came in one read.
            s.reset = true;
            event(Event::Kind::Changed, h.streamId);
        }
        // An RST frame's length may carry an error code: never treat it as window or data.
        if (data) {
            payloadLeft_ = h.length;
            payloadStream_ = 0;
        }
        return {};
    }
    if (data) {
        // The whole declared length is checked and charged before any payload arrives, so onData
        // needs no window check. With 262144 left, a frame of 16384 leaves 245760.
        if (h.length > s.recvWindow) return fail(Errc::WindowExceeded);
        s.recvWindow -= h.length;
        payloadLeft_ = h.length;
        // Data after a FIN or reset still uses up window but is discarded.
        payloadStream_ = (s.reset || s.remoteFin) ? 0 : h.streamId;
        payloadFlags_ = h.flags;
        // An empty frame never reaches the payload branch of Receive, so its FIN must be handled
        // here.
        if (h.length == 0 && (h.flags & flag::Fin) && !s.remoteFin) {
            s.remoteFin = true;
            event(Event::Kind::Changed, h.streamId);
        }
        return {};
    }
    // Window update.
    if (h.length > 0) {
        // The sum is taken in 64 bits because it could wrap in 32: a window of 4294967000 accepts
        // 295 more, while 296 is an overflow.
        if (std::uint64_t{s.sendWindow} + h.length > std::numeric_limits<std::uint32_t>::max())
            return fail(Errc::WindowOverflow);
        s.sendWindow += h.length;
        event(Event::Kind::Changed, h.streamId);
    }
    if ((h.flags & flag::Fin) && !s.remoteFin) {
        s.remoteFin = true;
        event(Event::Kind::Changed, h.streamId);
    }
    return {};
}

void SessionState::onData(std::span<const std::uint8_t> payload)
{
    if (payloadStream_ == 0) return;
    auto it = streams_.find(payloadStream_);
    if (it == streams_.end() || it->second.reset) return;
    Stream& s = it->second;
    // Taken before the buffer changes. Only the step from empty to non-empty raises an event; with
    // unread bytes left, Readable is already true.
    const bool wasEmpty = s.readOffset == s.buffer.size();
    // Bytes already read make room only when the buffer would otherwise grow: moving the unread
    // rest on every read would copy it many times over.
    if (s.readOffset > 0 && s.buffer.size() + payload.size() > s.buffer.capacity()) {
        // With capacity 1000, size 900, offset 600 and 200 new bytes, dropping the 600 leaves 300,
        // and the result of 500 fits without reallocating.
        s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(s.readOffset));
        s.readOffset = 0;
    }
    s.buffer.insert(s.buffer.end(), payload.begin(), payload.end());
    if (wasEmpty) event(Event::Kind::Changed, payloadStream_);
}

Result<std::uint32_t> SessionState::Open()
{
    if (auto r = checkOpen(); !r) return r.error();
    if (goAwaySent_ || goAwayReceived_) return Error(make_error_code(Errc::GoAway));
    if (streams_.size() >= MaxStreams) return Error(make_error_code(Errc::TooManyStreams));
    // Stops before nextId_ += 2 could wrap around to low IDs that were already used.
    if (nextId_ > std::numeric_limits<std::uint32_t>::max() - 2) return Error(make_error_code(Errc::GoAway));
    const std::uint32_t id = nextId_;
    nextId_ += 2;
    // The stream is usable at once, without waiting for the peer's ACK; its data queues behind the
    // SYN.
    streams_.emplace(id, Stream{});
    queue(FrameType::WindowUpdate, flag::Syn, id, 0);
    return id;
}

Result<std::size_t> SessionState::Write(std::uint32_t id, std::span<const std::uint8_t> data)
{
    auto it = streams_.find(id);
    if (closed_ || it == streams_.end() || it->second.reset) return Error(make_error_code(StreamErrc::Reset));
    Stream& s = it->second;
    if (s.localFin) return Error(make_error_code(StreamErrc::Closed));
    // Tested before adding a frame, so the queue may pass MaxQueuedData by one frame, which still
    // stays below MaxQueuedOutput.
    if (output_.size() >= MaxQueuedData) return std::size_t{0};
    // 100000 bytes with a window of 10000 sends 10000; with a full window it sends 16384. The
    // caller must offer the rest again.
    const std::size_t n = std::min<std::size_t>({data.size(), s.sendWindow, MaxFramePayload});
    if (n == 0) return std::size_t{0};
    queue(FrameType::Data, 0, id, static_cast<std::uint32_t>(n), data.first(n));
    s.sendWindow -= static_cast<std::uint32_t>(n);
    return n;
}

Result<std::size_t> SessionState::Read(std::uint32_t id, std::span<std::uint8_t> buf, Clock::time_point now)
{
    auto it = streams_.find(id);
    if (closed_ || it == streams_.end()) return Error(make_error_code(StreamErrc::Reset));
    Stream& s = it->second;
    const std::size_t available = s.buffer.size() - s.readOffset;
    // Buffered bytes are delivered before a reset or EOF is reported, and a reset takes precedence
    // over EOF.
    if (available == 0) {
        if (s.reset) return Error(make_error_code(StreamErrc::Reset));
        if (s.remoteFin) return Error(make_error_code(StreamErrc::Eof));
        return std::size_t{0};
    }
    const std::size_t n = std::min(available, buf.size());
    std::copy_n(s.buffer.begin() + static_cast<std::ptrdiff_t>(s.readOffset), n, buf.begin());
    s.readOffset += n;
    if (s.readOffset == s.buffer.size()) {
        s.buffer.clear();
        s.readOffset = 0;
    }
    if (s.remoteFin || s.reset) return n;  // the peer sends nothing more: no window to grant

    // Grant window once the reader has made room for half of it, so updates stay rare. If the
    // previous grant was less than four round trips ago, the window limits the sender: double it.
    const std::uint64_t unread = s.buffer.size() - s.readOffset;
    // With a maximum of 262144, nothing unread and 131072 still open, delta is 131072, exactly
    // half, so it is granted. The min keeps the unsigned subtraction from wrapping.
    std::uint64_t delta = s.recvWindowMax - std::min<std::uint64_t>(s.recvWindowMax, unread + s.recvWindow);
    if (delta < s.recvWindowMax / 2) return n;
    if (rtt_ && s.lastUpdate && now - *s.lastUpdate < 4 * *rtt_ && s.recvWindowMax < MaxWindow) {
        const std::uint32_t grown = std::min(MaxWindow, s.recvWindowMax * 2);
        const std::uint32_t extra = grown - s.recvWindowMax;
        // If the session's growth budget can't cover the doubling, the plain grant still goes out.
        if (windowGrowth_ + extra <= MaxSessionWindowGrowth) {
            windowGrowth_ += extra;
            s.recvWindowMax = grown;
            // Continuing those numbers, growth adds 262144: the peer is granted 393216, and
            // recvWindow becomes 524288, the new maximum.
            delta += extra;
        }
    }
    s.lastUpdate = now;
    s.recvWindow += static_cast<std::uint32_t>(delta);
    queue(FrameType::WindowUpdate, 0, id, static_cast<std::uint32_t>(delta));
    return n;
}

bool SessionState::Readable(std::uint32_t id) const
{
    auto it = streams_.find(id);
    if (closed_ || it == streams_.end()) return true;
    const Stream& s = it->second;
    return s.reset || s.remoteFin || s.readOffset < s.buffer.size();
}

Result<void> SessionState::CloseWrite(std::uint32_t id)
{
    auto it = streams_.find(id);
    if (closed_ || it == streams_.end() || it->second.reset) return Error(make_error_code(StreamErrc::Reset));
    if (it->second.localFin) return {};
    it->second.localFin = true;
    // The FIN travels on an empty window update, so it needs no send window, and it queues behind
    // data already written.
    queue(FrameType::WindowUpdate, flag::Fin, id, 0);
    return {};
}

// Unlike a reset from the peer, this discards unread data. The entry stays in streams_, counting
// towards MaxStreams, until Release.
void SessionState::Reset(std::uint32_t id)
{
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.reset) return;
    it->second.reset = true;
    it->second.buffer.clear();
    it->second.readOffset = 0;
    if (!closed_) queue(FrameType::WindowUpdate, flag::Rst, id, 0);
}

void SessionState::Release(std::uint32_t id)
{
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (!it->second.localFin) Reset(id);
    // Returns the stream's share of the growth budget: one grown to 1 MiB gives back 768 KiB. This
    // must precede the erase.
    windowGrowth_ -= it->second.recvWindowMax - InitialWindow;
    streams_.erase(it);
}

// Must run before Close, which marks every stream reset, so that no RST would be queued
// afterwards. Reset erases nothing, so the iteration stays valid.
void SessionState::ResetAll()
{
    for (auto& entry : streams_) Reset(entry.first);
}

void SessionState::GoAway(GoAwayCode code)
{
    if (closed_ || goAwaySent_) return;
    goAwaySent_ = true;
    queue(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
}

// A new ping replaces one still outstanding, whose late answer then no longer matches pingValue_.
std::uint32_t SessionState::Ping(Clock::time_point now)
{
    pingValue_ = nextPing_++;
    pingSent_ = now;
    if (!closed_) queue(FrameType::Ping, flag::Syn, 0, pingValue_);
    return pingValue_;
}

// The first reason is kept. Each stream gets a Changed event so that its waiting reader or writer
// can notice the end; entries remain until Release.
void SessionState::Close(Error reason)
{
    if (closed_) return;
    closed_ = std::move(reason);
    for (auto& [id, s] : streams_) {
        s.reset = true;
        s.buffer.clear();
        s.readOffset = 0;
        event(Event::Kind::Changed, id);
    }
}

std::optional<std::uint32_t> SessionState::SendWindow(std::uint32_t id) const
{
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    return it->second.sendWindow;
}

std::optional<std::uint32_t> SessionState::ReceiveWindowMax(std::uint32_t id) const
{
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    return it->second.recvWindowMax;
}

}  // namespace p2p::yamux
