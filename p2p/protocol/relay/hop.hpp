// The hop side of a relayed dial: over a hop stream to the relay, ask for a circuit to the
// target; once the relay says OK the same stream is the raw connection to the target, to be
// upgraded with us as the initiator.
#pragma once

#include <chrono>
#include <optional>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/protocol/relay/message.hpp"

namespace p2p::relay {

// The relay dials the target and waits for its answer before it answers us (go relays allow
// the target 30 s and the whole hop exchange a minute).
constexpr std::chrono::seconds HopTimeout{60};

// A circuit through a relay: the raw connection to the target and the limit the relay put on it
// (none when absent). The relay resets the stream when the limit runs out.
struct Circuit
{
    ByteStreamPtr stream;
    std::optional<Limit> limit;
};

// The request for a circuit to target.
[[nodiscard]] HopMessage ConnectRequest(const PeerId& target);

// What the relay's answer to a CONNECT means: on OK the limit it announced (if any). Errors:
// the refusal status itself as the error code (Status::NoReservation etc.; the text names it),
// RelayErrc::UnexpectedMessage for a message other than STATUS, RelayErrc::Malformed for a STATUS
// without a status (or UNUSED, or one the protocol does not define).
[[nodiscard]] Result<std::optional<Limit>> EvaluateConnectResponse(const HopMessage& response);

// Sends CONNECT for target over a negotiated hop stream and reads the relay's answer. On OK the
// stream (positioned right after the answer: nothing of the target's first bytes is lost) is
// returned as the circuit. Errors: those of EvaluateConnectResponse and DecodeHopMessage,
// RelayErrc::TooLarge, the stream's errors, Errc::Timeout after `timeout`; on any failure the
// stream is reset. Executor: the stream's; cancelling midway is safe (the stream is then reset).
[[nodiscard]] Task<Result<Circuit>> Connect(ByteStreamPtr hopStream, PeerId target,
                                            Clock::duration timeout = HopTimeout);

}  // namespace p2p::relay
