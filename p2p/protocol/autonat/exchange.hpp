// One dial-back request on a negotiated AutoNAT stream: our request out, the server's answer in.
#pragma once

#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/protocol/autonat/message.hpp"

namespace p2p::autonat {

// Sends the DIAL request for `self` at `addrs`, closes our sending side (a server may wait for
// it), reads one answer of at most MaxMessageLength bytes and resets the stream, answered or not:
// servers allow few AutoNAT streams per connection (js: two), so none is left open. Errors: those
// of DecodeDialResponse; AutonatErrc::TooLarge, and Malformed for a bad length prefix or an answer cut short; NoAnswer when
// the server closed without answering; the stream's. No time limit: the caller races it against
// its own. Executor: the stream's; cancelling midway is safe (the stream is reset).
[[nodiscard]] Task<Result<DialResponse>> RequestDialBack(ByteStreamPtr stream, PeerId self,
                                                         std::vector<Multiaddr> addrs);

}  // namespace p2p::autonat
