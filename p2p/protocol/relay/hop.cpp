// CONNECT over a hop stream and the relay's answer.
#include "p2p/protocol/relay/hop.hpp"

#include <string>

#include "p2p/protocol/relay/error.hpp"
#include "p2p/protocol/relay/frame.hpp"

namespace p2p::relay {
namespace {

Task<Result<Circuit>> connect(ByteStreamPtr stream, PeerId target)
{
    const auto frame = Frame(EncodeHopMessage(ConnectRequest(target)));
    auto written = co_await stream->Write(frame);
    if (!written) co_return written.error();
    auto body = co_await ReadFrame(*stream);
    if (!body) co_return body.error();
    auto response = DecodeHopMessage(*body);
    if (!response) co_return response.error();
    auto limit = EvaluateConnectResponse(*response);
    if (!limit) co_return limit.error();
    co_return Circuit{.stream = stream, .limit = *limit};
}

}  // namespace

HopMessage ConnectRequest(const PeerId& target)
{
    return HopMessage{.type = HopType::Connect, .peer = RelayPeer{.id = target}};
}

Result<std::optional<Limit>> EvaluateConnectResponse(const HopMessage& response)
{
    if (response.type != HopType::Status)
        return Error(make_error_code(RelayErrc::UnexpectedMessage), "relay: unexpected answer to CONNECT");
    if (!response.status || *response.status == Status::Unused)
        return Error(make_error_code(RelayErrc::Malformed), "relay: malformed message: STATUS without status");
    if (*response.status != Status::Ok)
        return Error(make_error_code(*response.status),
                     "relay refused the circuit: " + std::string(StatusName(*response.status)));
    return response.limit;
}

Task<Result<Circuit>> Connect(ByteStreamPtr hopStream, PeerId target, Clock::duration timeout)
{
    ResetUnlessKept guard{hopStream};
    auto result = co_await WithTimeout(connect(hopStream, std::move(target)), timeout, "relay connect");
    guard.keep = result.has_value();
    co_return result;
}

}  // namespace p2p::relay
