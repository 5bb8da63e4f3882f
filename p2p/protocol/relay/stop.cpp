// Answering a relay's CONNECT on a stop stream.
#include "p2p/protocol/relay/stop.hpp"

#include "p2p/protocol/relay/error.hpp"
#include "p2p/protocol/relay/frame.hpp"

namespace p2p::relay {
namespace {

// Runs our side of a stop stream: read one framed message, judge it, answer with a status.
// ServeStop puts the whole exchange under one timeout and decides whether the stream is kept,
// while serve does the reading and answering. Failures travel as errors, and RefusalFor picks out
// those the relay can still be told about.
Task<Result<StopRequest>> readRequest(ByteStream& stream)
{
    auto body = co_await ReadFrame(stream);
    if (!body) co_return body.error();
    auto message = DecodeStopMessage(*body);
    if (!message) co_return message.error();
    co_return EvaluateStopRequest(*message);
}

Task<Result<void>> answer(ByteStream& stream, Status status)
{
    const auto frame = Frame(EncodeStopMessage(StopAnswer(status)));
    co_return co_await stream.Write(frame);
}

Task<Result<StopAccepted>> serve(ByteStreamPtr stream)
{
    auto request = co_await readRequest(*stream);
    if (!request) {
        // Tell the relay why, as far as the stream still allows; the refusal is what we report.
        if (auto status = RefusalFor(request.error())) (void)co_await answer(*stream, *status);
        co_return request.error();
    }
    auto ok = co_await answer(*stream, Status::Ok);
    // Without a written OK the relay may not know that we accepted, so no circuit is reported.
    if (!ok) co_return ok.error();
    co_return StopAccepted{.initiator = std::move(request->initiator), .limit = request->limit, .stream = stream};
}

}  // namespace

Result<StopRequest> EvaluateStopRequest(const StopMessage& message)
{
    if (message.type != StopType::Connect)
        return Error(make_error_code(RelayErrc::UnexpectedMessage), "relay: unexpected stop message, not CONNECT");
    if (!message.peer)
        return Error(make_error_code(RelayErrc::Malformed), "relay: malformed message: CONNECT without a peer");
    return StopRequest{.initiator = message.peer->id, .limit = message.limit};
}

std::optional<Status> RefusalFor(const Error& error)
{
    // Must come before the category test, which would otherwise report this code as
    // MalformedMessage too.
    if (error.Code() == make_error_code(RelayErrc::UnexpectedMessage)) return Status::UnexpectedMessage;
    if (error.Code().category() == RelayCategory()) return Status::MalformedMessage;
    return std::nullopt;
}

StopMessage StopAnswer(Status status) { return StopMessage{.type = StopType::Status, .status = status}; }

Task<Result<StopAccepted>> ServeStop(ByteStreamPtr stopStream, Clock::duration timeout)
{
    // Set up before the wait, so that cancellation midway also resets the stream.
    ResetUnlessKept guard{stopStream};
    auto result = co_await WithTimeout(serve(stopStream), timeout, "relay stop");
    // Only success keeps the stream, since the caller then goes on using it as the circuit.
    guard.keep = result.has_value();
    co_return result;
}

}  // namespace p2p::relay
