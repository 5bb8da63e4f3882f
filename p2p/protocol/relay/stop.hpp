// The stop side of a relayed connection: a relay opened the stop protocol to hand us a circuit
// from another peer. We read its CONNECT, answer OK, and the stream becomes the raw connection
// from the initiator, to be upgraded with us as the responder.
#pragma once

#include <chrono>
#include <optional>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/protocol/relay/message.hpp"

namespace p2p::relay {

// The relay sends CONNECT as soon as the stream is open and waits for us (go relays give the
// target 10 s to accept).
constexpr std::chrono::seconds StopTimeout{10};

// What a relay's CONNECT asks for: a circuit from initiator, under the relay's limit if any.
struct StopRequest
{
    PeerId initiator;
    std::optional<Limit> limit;

    friend bool operator==(const StopRequest&, const StopRequest&) = default;
};

// A circuit we accepted: the initiator, the relay's limit, and the stream now carrying the raw
// connection (positioned right after the CONNECT).
struct StopAccepted
{
    PeerId initiator;
    std::optional<Limit> limit;
    ByteStreamPtr stream;
};

// The circuit a stop message asks for. Errors: RelayErrc::UnexpectedMessage for a message other
// than CONNECT, RelayErrc::Malformed for a CONNECT without a peer.
[[nodiscard]] Result<StopRequest> EvaluateStopRequest(const StopMessage& message);

// The status we refuse a stop stream with, given why reading or evaluating its message failed:
// UNEXPECTED_MESSAGE for RelayErrc::UnexpectedMessage, MALFORMED_MESSAGE for other relay errors;
// nothing when the stream itself failed or timed out (there is nobody left to tell).
[[nodiscard]] std::optional<Status> RefusalFor(const Error& error);

// The STATUS answer on a stop stream.
[[nodiscard]] StopMessage StopAnswer(Status status);

// Reads the relay's CONNECT from a negotiated stop stream and answers OK. A message that is
// malformed (over MaxMessageLength, undecodable, no valid initiator) is answered
// MALFORMED_MESSAGE, one of the wrong type UNEXPECTED_MESSAGE, and the stream is reset; the
// error is then the one that made us refuse. Other errors: the stream's, Errc::Timeout when the
// whole exchange takes longer than `timeout` (the stream is reset on every failure).
// Executor: the stream's; cancelling midway is safe (the stream is then reset).
[[nodiscard]] Task<Result<StopAccepted>> ServeStop(ByteStreamPtr stopStream, Clock::duration timeout = StopTimeout);

}  // namespace p2p::relay
