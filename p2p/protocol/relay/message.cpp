// The relay message codec over the generated protobuf classes.
#include "p2p/protocol/relay/message.hpp"

#include <string>

#include "p2p/protocol/relay/circuit.pb.h"
#include "p2p/protocol/relay/error.hpp"

namespace p2p::relay {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Error malformed(std::string_view what)
{
    return Error(make_error_code(RelayErrc::Malformed), "relay: malformed message: " + std::string(what));
}

std::vector<Multiaddr> decodeAddrs(const google::protobuf::RepeatedPtrField<std::string>& list)
{
    std::vector<Multiaddr> out;
    for (const std::string& bytes : list)
        if (auto addr = Multiaddr::FromBytes(bytesOf(bytes))) out.push_back(std::move(*addr));
    return out;
}

void encodePeer(const RelayPeer& peer, pb::Peer& out)
{
    // Set even when empty, so the field is on the wire.
    out.set_id(peer.id.Bytes().data(), peer.id.Bytes().size());
    for (const Multiaddr& a : peer.addrs) out.add_addrs(a.Bytes().data(), a.Bytes().size());
}

Result<RelayPeer> decodePeer(const pb::Peer& peer)
{
    if (!peer.has_id()) return malformed("peer without ID");
    auto id = PeerId::FromBytes(bytesOf(peer.id()));
    if (!id) return malformed("invalid peer ID");
    return RelayPeer{.id = std::move(*id), .addrs = decodeAddrs(peer.addrs())};
}

void encodeLimit(const Limit& limit, pb::Limit& out)
{
    if (limit.durationSeconds != 0) out.set_duration(limit.durationSeconds);
    if (limit.dataBytes != 0) out.set_data(limit.dataBytes);
}

Limit decodeLimit(const pb::Limit& limit) { return {.durationSeconds = limit.duration(), .dataBytes = limit.data()}; }

template <typename Pb>
Result<void> parse(Pb& msg, std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > MaxMessageLength) return Error(make_error_code(RelayErrc::TooLarge));
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return malformed("not a protobuf message");
    return {};
}

std::vector<std::uint8_t> serialize(const google::protobuf::MessageLite& msg)
{
    const std::string bytes = msg.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

}  // namespace

std::vector<std::uint8_t> EncodeHopMessage(const HopMessage& message)
{
    pb::HopMessage msg;
    msg.set_type(static_cast<pb::HopMessage::Type>(message.type));
    if (message.peer) encodePeer(*message.peer, *msg.mutable_peer());
    if (message.reservation) {
        pb::Reservation& r = *msg.mutable_reservation();
        r.set_expire(message.reservation->expireUnixSeconds);
        for (const Multiaddr& a : message.reservation->addrs) r.add_addrs(a.Bytes().data(), a.Bytes().size());
        if (message.reservation->voucher)
            r.set_voucher(message.reservation->voucher->data(), message.reservation->voucher->size());
    }
    if (message.limit) encodeLimit(*message.limit, *msg.mutable_limit());
    if (message.status) msg.set_status(static_cast<pb::Status>(*message.status));
    return serialize(msg);
}

std::vector<std::uint8_t> EncodeStopMessage(const StopMessage& message)
{
    pb::StopMessage msg;
    msg.set_type(static_cast<pb::StopMessage::Type>(message.type));
    if (message.peer) encodePeer(*message.peer, *msg.mutable_peer());
    if (message.limit) encodeLimit(*message.limit, *msg.mutable_limit());
    if (message.status) msg.set_status(static_cast<pb::Status>(*message.status));
    return serialize(msg);
}

Result<HopMessage> DecodeHopMessage(std::span<const std::uint8_t> bytes)
{
    pb::HopMessage msg;
    if (auto ok = parse(msg, bytes); !ok) return ok.error();
    // Unknown enum values land among the unknown fields, so an absent type covers both.
    if (!msg.has_type()) return malformed("no message type");
    HopMessage out{.type = static_cast<HopType>(msg.type())};
    if (msg.has_peer()) {
        auto peer = decodePeer(msg.peer());
        if (!peer) return peer.error();
        out.peer = std::move(*peer);
    }
    if (msg.has_reservation()) {
        const pb::Reservation& r = msg.reservation();
        out.reservation = Reservation{.expireUnixSeconds = r.expire(), .addrs = decodeAddrs(r.addrs())};
        if (r.has_voucher()) out.reservation->voucher.emplace(r.voucher().begin(), r.voucher().end());
    }
    if (msg.has_limit()) out.limit = decodeLimit(msg.limit());
    if (msg.has_status()) out.status = static_cast<Status>(msg.status());
    return out;
}

Result<StopMessage> DecodeStopMessage(std::span<const std::uint8_t> bytes)
{
    pb::StopMessage msg;
    if (auto ok = parse(msg, bytes); !ok) return ok.error();
    if (!msg.has_type()) return malformed("no message type");
    StopMessage out{.type = static_cast<StopType>(msg.type())};
    if (msg.has_peer()) {
        auto peer = decodePeer(msg.peer());
        if (!peer) return peer.error();
        out.peer = std::move(*peer);
    }
    if (msg.has_limit()) out.limit = decodeLimit(msg.limit());
    if (msg.has_status()) out.status = static_cast<Status>(msg.status());
    return out;
}

}  // namespace p2p::relay
