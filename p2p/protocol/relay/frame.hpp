// Length-prefixed relay messages on a byte stream: uvarint length, then the protobuf body.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"

namespace p2p::relay {

// The prefix and body of one message, ready to write.
[[nodiscard]] std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> body);

// Reads one message body, and not a byte more: after a hop or stop exchange the same stream
// carries the relayed connection, whose first bytes may follow the message at once. Errors:
// RelayErrc::TooLarge for a length over MaxMessageLength (nothing of the body is read),
// RelayErrc::Malformed for a bad prefix, the stream's errors (StreamErrc::Eof when the peer
// closed before or inside the message). No time limit: callers race it against theirs.
[[nodiscard]] Task<Result<std::vector<std::uint8_t>>> ReadFrame(ByteStream& stream);

// Resets the stream when it goes out of scope unless told to keep it: an exchange that fails or
// is cancelled midway leaves the stream at an unknown position.
struct ResetUnlessKept
{
    ByteStreamPtr stream;
    bool keep = false;

    ~ResetUnlessKept()
    {
        if (!keep) stream->Reset();
    }
};

}  // namespace p2p::relay
