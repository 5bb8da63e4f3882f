// Ping: the dialer writes 32 random bytes, the listener echoes them, the dialer times the round.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"

namespace p2p::ping {

constexpr std::string_view ProtocolId = "/ipfs/ping/1.0.0";
constexpr std::size_t PayloadSize = 32;

// Time for one round, from either side: a listener waits this long for the next payload, as go
// listeners do, and a dialer this long for the echo.
constexpr std::chrono::seconds RoundTimeout{10};
// A listener serves one stream at most this long, then closes it: a peer gets a fresh stream for
// later rounds rather than holding one forever.
constexpr std::chrono::seconds StreamLifetime{30};

enum class PingErrc
{
    Mismatch = 1,  // the echo differs from what we sent
};
const std::error_category& PingCategory();
inline std::error_code make_error_code(PingErrc e) { return {static_cast<int>(e), PingCategory()}; }

// One round on a negotiated stream: the round-trip time from writing the payload to reading the
// whole echo. Errors: the stream's, PingErrc::Mismatch, Errc::Timeout after RoundTimeout; on any
// failure the stream is reset. Repeatable on the same stream. Executor: the stream's;
// cancelling midway is safe (the stream is then reset).
[[nodiscard]] Task<Result<Clock::duration>> Ping(ByteStreamPtr stream);

// Listener: echoes payloads until the peer closes its side (then closes ours and succeeds), until
// no payload came for RoundTimeout or StreamLifetime has passed (Errc::Timeout, stream reset), or
// the stream fails (its error, stream reset). Executor: the stream's; cancelling midway is safe.
[[nodiscard]] Task<Result<void>> Serve(ByteStreamPtr stream);

}  // namespace p2p::ping

template <>
struct std::is_error_code_enum<p2p::ping::PingErrc> : std::true_type
{};
