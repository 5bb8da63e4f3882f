// The AutoNAT message codec over the generated protobuf classes.
#include "p2p/protocol/autonat/message.hpp"

#include "p2p/protocol/autonat/autonat.pb.h"
#include "p2p/protocol/autonat/error.hpp"

namespace p2p::autonat {
namespace {

using pb::Message;

constexpr std::int32_t DialType = 0;
constexpr std::int32_t DialResponseType = 1;

bool known(std::int32_t status)
{
    switch (static_cast<Status>(status)) {
    case Status::Ok:
    case Status::DialError:
    case Status::DialRefused:
    case Status::BadRequest:
    case Status::InternalError: return status >= 0;
    }
    return false;
}

std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> serialize(const google::protobuf::MessageLite& msg)
{
    const std::string bytes = msg.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

}  // namespace

std::string_view StatusName(Status status)
{
    switch (status) {
    case Status::Ok: return "OK";
    case Status::DialError: return "E_DIAL_ERROR";
    case Status::DialRefused: return "E_DIAL_REFUSED";
    case Status::BadRequest: return "E_BAD_REQUEST";
    case Status::InternalError: return "E_INTERNAL_ERROR";
    }
    return "unknown";
}

std::vector<std::uint8_t> EncodeDialRequest(const PeerId& self, std::span<const Multiaddr> addrs)
{
    Message msg;
    msg.set_type(DialType);
    Message::PeerInfo& peer = *msg.mutable_dial()->mutable_peer();
    peer.set_id(self.Bytes().data(), self.Bytes().size());
    for (const Multiaddr& a : addrs) peer.add_addrs(a.Bytes().data(), a.Bytes().size());
    return serialize(msg);
}

std::vector<std::uint8_t> EncodeDialResponse(const DialResponse& response)
{
    Message msg;
    msg.set_type(DialResponseType);
    Message::DialResponse& r = *msg.mutable_dialresponse();
    r.set_status(static_cast<std::int32_t>(response.status));
    if (!response.statusText.empty()) r.set_statustext(response.statusText);
    if (response.addr) r.set_addr(response.addr->Bytes().data(), response.addr->Bytes().size());
    return serialize(msg);
}

Result<DialResponse> DecodeDialResponse(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > MaxMessageLength) return Error(make_error_code(AutonatErrc::TooLarge));
    Message msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return Error(make_error_code(AutonatErrc::Malformed));
    if (!msg.has_type() || msg.type() != DialResponseType) return Error(make_error_code(AutonatErrc::WrongType));
    if (!msg.has_dialresponse()) return Error(make_error_code(AutonatErrc::MissingResponse));
    const Message::DialResponse& r = msg.dialresponse();
    if (!r.has_status()) return Error(make_error_code(AutonatErrc::MissingResponse));
    if (!known(r.status())) return Error(make_error_code(AutonatErrc::UnknownStatus));
    DialResponse out{.status = static_cast<Status>(r.status()), .statusText = r.statustext()};
    if (r.has_addr())
        if (auto addr = Multiaddr::FromBytes(bytesOf(r.addr()))) out.addr = std::move(*addr);
    return out;
}

}  // namespace p2p::autonat
