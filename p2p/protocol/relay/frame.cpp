// Length-prefixed relay messages over a byte stream.
#include "p2p/protocol/relay/frame.hpp"

#include "p2p/base/delimited.hpp"
#include "p2p/protocol/relay/error.hpp"
#include "p2p/protocol/relay/message.hpp"

namespace p2p::relay {

std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> body) { return Delimit(body); }

Task<Result<std::vector<std::uint8_t>>> ReadFrame(ByteStream& stream)
{
    auto body = co_await ReadDelimited(stream, MaxMessageLength);
    if (!body) {
        if (body.error() == make_error_code(DelimitedErrc::TooLarge))
            co_return Error(make_error_code(RelayErrc::TooLarge));
        if (body.error() == make_error_code(DelimitedErrc::BadPrefix))
            co_return Error(make_error_code(RelayErrc::Malformed), "relay: malformed length prefix");
        co_return body.error();
    }
    if (!body->has_value()) co_return Error(make_error_code(StreamErrc::Eof));
    co_return std::move(**body);
}

}  // namespace p2p::relay
