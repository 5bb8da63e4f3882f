// yamux session state machine: bytes from the peer in, events and bytes for the peer out. Pure:
// no I/O, no clock of its own (callers pass the time), so tests drive it directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/muxer/yamux/frame.hpp"

namespace p2p::yamux {

using Clock = std::chrono::steady_clock;

// Every stream starts with this receive window in each direction (the protocol's fixed value).
constexpr std::uint32_t InitialWindow = 256 * 1024;
// Auto-tuning doubles a stream's receive window up to this size when its reader keeps up with a
// fast sender; it caps what one stream may make us buffer.
constexpr std::uint32_t MaxWindow = 16 * 1024 * 1024;
// Total growth of all receive windows of one session beyond InitialWindow each. Without it a
// peer with many fast streams could make us buffer streams × MaxWindow.
constexpr std::uint64_t MaxSessionWindowGrowth = 64 * 1024 * 1024;
// Largest data payload we put in one frame. Small enough that a large write of one stream
// delays a small write of another by a few frames only; peers accept up to 64 KiB or more.
constexpr std::uint32_t MaxFramePayload = 16 * 1024;
// Streams one session holds at once, both directions together. Each may buffer a whole receive
// window (256 KiB at first), so this bounds a peer's hold on our memory to 64 MiB plus growth;
// our own protocols use a handful of streams per connection.
constexpr std::size_t MaxStreams = 256;
// Data bytes queued for the peer before writers wait: the backpressure point for a peer that
// reads slowly or not at all.
constexpr std::size_t MaxQueuedData = 64 * 1024;
// Bytes queued for the peer including control frames (pings answers, resets, window updates)
// that the peer's own frames cause. A peer that sends frames but does not read ours fills this,
// and the session then ends with Errc::SendQueueFull.
constexpr std::size_t MaxQueuedOutput = MaxQueuedData + 64 * 1024;

enum class Role
{
    Client,  // the connection's dialer: odd stream IDs
    Server,  // the listener: even stream IDs
};

struct Event
{
    enum class Kind
    {
        Incoming,  // the peer opened streamId (already acknowledged)
        Changed,   // streamId has new data, EOF, a reset or more send window
        GoAway,    // the peer will accept no new streams
        Pong,      // an answer to our ping arrived (Rtt() is updated)
    };
    Kind kind;
    std::uint32_t streamId = 0;
};

class SessionState
{
public:
    explicit SessionState(Role role) : role_(role), nextId_(role == Role::Client ? 1 : 2) {}

    // Feeds bytes received from the peer. Frames may be split anywhere. A protocol violation or
    // an exceeded bound closes the session (a GoAway is queued for the peer) and is returned.
    [[nodiscard]] Result<void> Receive(std::span<const std::uint8_t> bytes, Clock::time_point now);

    // Events since the last call, oldest first.
    [[nodiscard]] std::vector<Event> TakeEvents();
    // Bytes to send to the peer, in order; the queue is empty afterwards.
    [[nodiscard]] std::vector<std::uint8_t> TakeOutput();
    // The same into `into` (which must be empty), swapping buffers so neither is reallocated.
    void TakeOutput(std::vector<std::uint8_t>& into) { output_.swap(into); }
    // Frees the (empty) queue's buffer when it is larger than `keep`.
    void TrimOutput(std::size_t keep)
    {
        if (output_.empty() && output_.capacity() > keep) output_ = {};
    }
    [[nodiscard]] std::size_t QueuedOutput() const { return output_.size(); }

    // Opens a stream (queues its SYN). Fails after a GoAway either way, on a closed session, or
    // with Errc::TooManyStreams at MaxStreams.
    [[nodiscard]] Result<std::uint32_t> Open();
    // Queues up to one frame of data within the stream's send window. Returns the bytes taken;
    // 0 means "wait": no window, or the data queue is full.
    [[nodiscard]] Result<std::size_t> Write(std::uint32_t id, std::span<const std::uint8_t> data);
    // Copies received data into buf and grants the peer window as the reader drains. Returns 0
    // when nothing is buffered yet; StreamErrc::Eof after the peer's FIN and all data;
    // StreamErrc::Reset after a reset or once the session closed.
    [[nodiscard]] Result<std::size_t> Read(std::uint32_t id, std::span<std::uint8_t> buf, Clock::time_point now);
    // Whether Read would return at once: data, the peer's FIN, a reset, a closed session.
    [[nodiscard]] bool Readable(std::uint32_t id) const;
    // Half-closes our direction (FIN).
    [[nodiscard]] Result<void> CloseWrite(std::uint32_t id);
    // Resets the stream (RST): both directions end at once on both sides.
    void Reset(std::uint32_t id);
    // Forgets a stream the application no longer holds; resets it unless we already sent FIN.
    void Release(std::uint32_t id);
    // Resets every stream (an RST for each), as closing the session does: the peer's readers
    // then fail as ours do, instead of taking the closed connection for a clean end.
    void ResetAll();

    // Tells the peer we open no more streams and accept none; existing streams go on.
    void GoAway(GoAwayCode code);
    // Queues a ping and remembers when it left; returns its value.
    std::uint32_t Ping(Clock::time_point now);
    [[nodiscard]] bool PingOutstanding() const { return pingSent_.has_value(); }
    [[nodiscard]] std::optional<Clock::duration> Rtt() const { return rtt_; }

    // Ends the session: every stream is reset locally (reads fail "stream reset").
    void Close(Error reason);
    [[nodiscard]] bool Closed() const { return closed_.has_value(); }
    [[nodiscard]] const std::optional<Error>& CloseReason() const { return closed_; }

    // The stream's send window and receive window size (for tests and diagnostics).
    [[nodiscard]] std::optional<std::uint32_t> SendWindow(std::uint32_t id) const;
    [[nodiscard]] std::optional<std::uint32_t> ReceiveWindowMax(std::uint32_t id) const;
    [[nodiscard]] std::size_t StreamCount() const { return streams_.size(); }

private:
    struct Stream
    {
        std::uint32_t sendWindow = InitialWindow;
        std::uint32_t recvWindow = InitialWindow;     // what the peer may still send
        std::uint32_t recvWindowMax = InitialWindow;  // the window the reader is granted
        std::vector<std::uint8_t> buffer;             // received, unread
        std::size_t readOffset = 0;
        std::optional<Clock::time_point> lastUpdate;
        bool localFin = false;
        bool remoteFin = false;
        bool reset = false;
    };

    Result<void> fail(Errc code);
    Result<void> onHeader(const FrameHeader& header, Clock::time_point now);
    Result<void> onStreamFlags(std::uint32_t id, Stream& stream, std::uint16_t flags);
    void onData(std::span<const std::uint8_t> payload);
    void queue(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
               std::span<const std::uint8_t> payload = {});
    void event(Event::Kind kind, std::uint32_t id) { events_.push_back({kind, id}); }
    Result<void> checkOpen() const;
    bool ours(std::uint32_t id) const { return (id % 2 == 1) == (role_ == Role::Client); }

    Role role_;
    std::uint32_t nextId_;
    std::map<std::uint32_t, Stream> streams_;
    std::vector<Event> events_;
    std::vector<std::uint8_t> output_;

    // Frame parsing: a partial header, then a payload delivered as it arrives.
    std::vector<std::uint8_t> headerBuf_;
    std::uint32_t payloadLeft_ = 0;
    std::uint32_t payloadStream_ = 0;  // 0: discard the payload
    std::uint16_t payloadFlags_ = 0;

    std::uint64_t windowGrowth_ = 0;
    std::uint32_t nextPing_ = 1;
    std::optional<Clock::time_point> pingSent_;
    std::uint32_t pingValue_ = 0;
    std::optional<Clock::duration> rtt_;
    bool goAwaySent_ = false;
    bool goAwayReceived_ = false;
    std::optional<Error> closed_;
};

}  // namespace p2p::yamux
