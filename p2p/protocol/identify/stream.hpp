// Identify and identify push over a negotiated stream: uvarint-length-prefixed messages, the
// sender closing its side when done.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "p2p/protocol/identify/message.hpp"

namespace p2p::identify {

// Time for one side of an exchange (sending, or reading until the peer closed), as go and js
// peers allow: a peer that stalls must not hold the stream.
constexpr std::chrono::seconds Timeout{5};
// Messages read from one exchange: go splits a large identify in two, go and js read up to ten.
// Further messages are not read.
constexpr std::size_t MaxMessages = 10;

// Writes one length-prefixed message (as EncodeForSending made it), then closes our sending
// side. Answers an identify request and sends a push alike. On failure or after Timeout the
// stream is reset. Executor: the stream's; cancelling midway is safe (the stream is then reset).
[[nodiscard]] Task<Result<void>> Send(ByteStreamPtr stream, std::vector<std::uint8_t> encoded);

// Reads messages until the peer closes its sending side and merges them (MergeMessage). Errors:
// those of DecodeMessage and MergeMessage; IdentifyErrc::TooLarge for a length prefix over
// MaxMessageLength, Malformed for a bad prefix; StreamErrc::Eof when the peer closed without a
// message or inside one; Errc::Timeout after Timeout. On failure the stream is reset.
// Executor: the stream's; cancelling midway is safe (the stream is then reset).
[[nodiscard]] Task<Result<Message>> Receive(ByteStreamPtr stream);

}  // namespace p2p::identify
