// Protocol negotiation over a byte stream: the dialer proposes, the listener echoes or says "na".
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"

namespace p2p::multistream {

// Limit for the listener's side of a negotiation on an incoming stream: a peer that opens
// streams and never finishes proposing would otherwise hold a task and a stream forever.
constexpr std::chrono::seconds IncomingNegotiationTimeout{10};

struct Negotiated
{
    std::string protocol;
    // The stream to continue on: it first returns any bytes that arrived behind the negotiation.
    ByteStreamPtr stream;
};

// Dialer: sends the header and the first proposal in one write, then each further proposal after
// an "na". Fails with Errc::NotSupported ("protocols not supported: [a b]") when every one was
// refused; on any failure the stream is reset. Executor: the stream's. Cancelling midway is
// safe; the stream is then unusable.
[[nodiscard]] Task<Result<Negotiated>> SelectOneOf(ByteStreamPtr stream, std::vector<std::string> protocols);

// Dialer, lazy form: returns at once a stream whose first write carries header, proposal and the
// data together; its first read checks the listener's answer (Errc::NotSupported on "na").
// For a protocol the peer is known to serve, this saves a round trip.
// `protocol` must be a valid protocol ID; `executor` is the stream's.
[[nodiscard]] ByteStreamPtr SelectLazy(ByteStreamPtr stream, std::string protocol, const Executor& executor);

// Listener: answers proposals from `supported` until one matches, refusing the rest with "na".
// Gives up with Errc::Timeout after `limit` and resets the stream. Executor: the stream's.
// Cancelling midway is safe; the stream is then unusable.
[[nodiscard]] Task<Result<Negotiated>> Handle(ByteStreamPtr stream, std::vector<std::string> supported,
                                              Clock::duration limit = IncomingNegotiationTimeout);

}  // namespace p2p::multistream
