// Length-prefixed identify messages over a byte stream.
#include "p2p/protocol/identify/stream.hpp"

#include <optional>

#include "p2p/base/varint.hpp"
#include "p2p/protocol/identify/error.hpp"

namespace p2p::identify {
namespace {

// One message body, or nullopt when the peer closed cleanly before its first byte.
Task<Result<std::optional<std::vector<std::uint8_t>>>> readMessage(ByteStream& stream)
{
    std::vector<std::uint8_t> prefix;
    std::uint64_t length = 0;
    for (;;) {
        std::uint8_t byte = 0;
        auto n = co_await stream.ReadSome({&byte, 1});
        if (!n) {
            if (prefix.empty() && n.error() == make_error_code(StreamErrc::Eof))
                co_return std::optional<std::vector<std::uint8_t>>{};
            co_return n.error();
        }
        prefix.push_back(byte);
        auto v = ReadVarint(prefix);
        if (v) {
            length = v->value;
            break;
        }
        if (v.error() != make_error_code(VarintErrc::Truncated))
            co_return Error(make_error_code(IdentifyErrc::Malformed));
    }
    if (length > MaxMessageLength) co_return Error(make_error_code(IdentifyErrc::TooLarge));
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    auto read = co_await ReadFull(stream, body);
    if (!read) co_return read.error();
    co_return std::optional<std::vector<std::uint8_t>>{std::move(body)};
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
    std::vector<std::uint8_t> frame;
    frame.reserve(encoded.size() + MaxVarintLength);
    AppendVarint(frame, encoded.size());
    frame.insert(frame.end(), encoded.begin(), encoded.end());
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
