// The peer record codec and its envelope.
#include "p2p/record/peerRecord.hpp"

#include <algorithm>
#include <chrono>

#include "p2p/record/envelope.hpp"
#include "p2p/record/error.hpp"
#include "p2p/record/record.pb.h"

namespace p2p::record {

std::vector<std::uint8_t> EncodePeerRecord(const PeerRecord& record)
{
    pb::PeerRecord msg;
    const auto& id = record.peerId.Bytes();
    msg.set_peer_id(id.data(), id.size());
    msg.set_seq(record.seq);
    for (const auto& addr : record.addrs) {
        const auto& b = addr.Bytes();
        msg.add_addresses()->set_multiaddr(b.data(), b.size());
    }
    std::string bytes = msg.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

Result<PeerRecord> DecodePeerRecord(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > MaxEnvelopeLength) return Error(make_error_code(RecordErrc::Malformed));
    pb::PeerRecord msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return Error(make_error_code(RecordErrc::Malformed));
    if (static_cast<std::size_t>(msg.addresses_size()) > MaxRecordAddrs)
        return Error(make_error_code(RecordErrc::TooManyAddrs));
    const auto* idBytes = reinterpret_cast<const std::uint8_t*>(msg.peer_id().data());
    auto id = PeerId::FromBytes({idBytes, msg.peer_id().size()});
    if (!id) return Error(make_error_code(RecordErrc::Malformed));

    PeerRecord out{.peerId = std::move(*id), .seq = msg.seq(), .addrs = {}};
    for (const auto& info : msg.addresses()) {
        const auto* a = reinterpret_cast<const std::uint8_t*>(info.multiaddr().data());
        auto addr = Multiaddr::FromBytes({a, info.multiaddr().size()});
        if (addr) out.addrs.push_back(std::move(*addr));
    }
    return out;
}

Result<std::vector<std::uint8_t>> SealPeerRecord(const PrivateKey& key, const PeerRecord& record)
{
    if (!record.peerId.MatchesPublicKey(key.GetPublic())) return Error(make_error_code(RecordErrc::PeerMismatch));
    return Seal(key, PeerRecordDomain, PeerRecordPayloadType, EncodePeerRecord(record));
}

Result<PeerRecord> OpenPeerRecord(std::span<const std::uint8_t> envelope)
{
    auto opened = Open(envelope, PeerRecordDomain);
    if (!opened) return opened.error();
    if (!std::ranges::equal(opened->payloadType, PeerRecordPayloadType))
        return Error(make_error_code(RecordErrc::WrongPayloadType));
    auto record = DecodePeerRecord(opened->payload);
    if (!record) return record.error();
    if (!record->peerId.MatchesPublicKey(opened->publicKey)) return Error(make_error_code(RecordErrc::PeerMismatch));
    return record;
}

std::uint64_t NextSeq(std::uint64_t previous)
{
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto nowSeq = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    return std::max(nowSeq, previous + 1);
}

}  // namespace p2p::record
