// Length-prefixed relay messages over a byte stream.
#include "p2p/protocol/relay/frame.hpp"

#include "p2p/base/varint.hpp"
#include "p2p/protocol/relay/error.hpp"
#include "p2p/protocol/relay/message.hpp"

namespace p2p::relay {

std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + MaxVarintLength);
    AppendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Task<Result<std::vector<std::uint8_t>>> ReadFrame(ByteStream& stream)
{
    // The prefix byte by byte: reading ahead would swallow bytes of the relayed connection.
    std::vector<std::uint8_t> prefix;
    std::uint64_t length = 0;
    for (;;) {
        std::uint8_t byte = 0;
        auto n = co_await stream.ReadSome({&byte, 1});
        if (!n) co_return n.error();
        prefix.push_back(byte);
        auto v = ReadVarint(prefix);
        if (v) {
            length = v->value;
            break;
        }
        if (v.error() != make_error_code(VarintErrc::Truncated))
            co_return Error(make_error_code(RelayErrc::Malformed), "relay: malformed length prefix");
    }
    if (length > MaxMessageLength) co_return Error(make_error_code(RelayErrc::TooLarge));
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    auto read = co_await ReadFull(stream, body);
    if (!read) co_return read.error();
    co_return body;
}

}  // namespace p2p::relay
