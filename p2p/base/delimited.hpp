// Length-delimited messages on a byte stream: a uvarint length, then the body. Identify, relay and
// AutoNAT all frame their protobuf messages this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"

namespace p2p {

enum class DelimitedErrc
{
    TooLarge = 1,  // the length prefix announces more than the caller's bound
    BadPrefix,     // the length prefix is not a minimal varint
};
const std::error_category& DelimitedCategory();
inline std::error_code make_error_code(DelimitedErrc e) { return {static_cast<int>(e), DelimitedCategory()}; }

// The prefix and body of one message, ready to write.
[[nodiscard]] std::vector<std::uint8_t> Delimit(std::span<const std::uint8_t> body);

// Reads one message body, and not a byte more: the prefix is read byte by byte, since after some
// exchanges (a relay's hop or stop) the next bytes belong to someone else. Returns nullopt when
// the peer closed cleanly before the first byte. Errors: DelimitedErrc::TooLarge for a length
// over maxLength (nothing of the body is read), DelimitedErrc::BadPrefix, the stream's errors
// (StreamErrc::Eof when the peer closed inside the message). No time limit: callers race it
// against theirs. Executor: the stream's; cancelling midway leaves the stream's position unknown.
[[nodiscard]] Task<Result<std::optional<std::vector<std::uint8_t>>>> ReadDelimited(ByteStream& stream,
                                                                                   std::size_t maxLength);

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::DelimitedErrc> : std::true_type
{};
