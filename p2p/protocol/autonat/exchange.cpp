// The dial-back exchange over a byte stream.
#include "p2p/protocol/autonat/exchange.hpp"

#include <utility>

#include "p2p/base/delimited.hpp"
#include "p2p/base/scopeExit.hpp"
#include "p2p/protocol/autonat/error.hpp"

namespace p2p::autonat {

Task<Result<DialResponse>> RequestDialBack(ByteStreamPtr stream, PeerId self, std::vector<Multiaddr> addrs)
{
    OnExit reset([stream] { stream->Reset(); });
    const std::vector<std::uint8_t> request = Delimit(EncodeDialRequest(self, addrs));
    if (auto written = co_await stream->Write(request); !written) co_return written.error();
    if (auto closed = co_await stream->CloseWrite(); !closed) co_return closed.error();
    auto body = co_await ReadDelimited(*stream, MaxMessageLength);
    if (!body) {
        if (body.error() == make_error_code(DelimitedErrc::TooLarge))
            co_return Error(make_error_code(AutonatErrc::TooLarge));
        if (body.error() == make_error_code(DelimitedErrc::BadPrefix))
            co_return Error(make_error_code(AutonatErrc::Malformed));
        // Closed inside the answer: what came is cut short.
        if (body.error() == make_error_code(StreamErrc::Eof)) co_return Error(make_error_code(AutonatErrc::Malformed));
        co_return body.error();
    }
    if (!body->has_value()) co_return Error(make_error_code(AutonatErrc::NoAnswer));
    co_return DecodeDialResponse(**body);
}

}  // namespace p2p::autonat
