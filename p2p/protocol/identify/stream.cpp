// Length-prefixed identify messages over a byte stream.
#include "p2p/protocol/identify/stream.hpp"

#include <optional>

#include "p2p/base/delimited.hpp"
#include "p2p/protocol/identify/error.hpp"

namespace p2p::identify {
namespace {

// One message body, or nullopt when the peer closed cleanly before its first byte.
Task<Result<std::optional<std::vector<std::uint8_t>>>> readMessage(ByteStream& stream)
{
    auto body = co_await ReadDelimited(stream, MaxMessageLength);
    if (body) co_return body;
    if (body.error() == make_error_code(DelimitedErrc::TooLarge))
        co_return Error(make_error_code(IdentifyErrc::TooLarge));
    if (body.error() == make_error_code(DelimitedErrc::BadPrefix))
        co_return Error(make_error_code(IdentifyErrc::Malformed));
    co_return body.error();
}

Task<Result<Message>> receiveAll(ByteStreamPtr stream)
{
    std::optional<Message> merged;
    for (std::size_t i = 0; i < MaxMessages; ++i) {
        auto body = co_await readMessage(*stream);
        if (!body) co_return body.error();
        if (!body->has_value()) break;
        auto message = DecodeMessage(**body);
        if (!message) co_return message.error();
        if (!merged) {
            merged = std::move(*message);
            continue;
        }
        auto ok = MergeMessage(*merged, std::move(*message));
        if (!ok) co_return ok.error();
    }
    if (!merged) co_return Error(make_error_code(StreamErrc::Eof));
    co_return std::move(*merged);
}

Task<Result<void>> sendOne(ByteStreamPtr stream, std::vector<std::uint8_t> encoded)
{
    const std::vector<std::uint8_t> frame = Delimit(encoded);
    auto written = co_await stream->Write(frame);
    if (!written) co_return written.error();
    co_return co_await stream->CloseWrite();
}

}  // namespace

Task<Result<void>> Send(ByteStreamPtr stream, std::vector<std::uint8_t> encoded)
{
    auto result = co_await WithTimeout(sendOne(stream, std::move(encoded)), Timeout, "identify");
    if (!result) stream->Reset();
    co_return result;
}

Task<Result<Message>> Receive(ByteStreamPtr stream)
{
    auto result = co_await WithTimeout(receiveAll(stream), Timeout, "identify");
    if (!result) stream->Reset();
    co_return result;
}

}  // namespace p2p::identify
