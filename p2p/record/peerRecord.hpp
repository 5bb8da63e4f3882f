// Peer records: a peer's own signed list of its addresses, carried in a signed envelope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::record {

// The envelope domain and payload type go and js use for peer records (the multicodec
// libp2p-peer-record written as its two raw bytes, not as a varint).
constexpr std::string_view PeerRecordDomain = "libp2p-peer-record";
constexpr std::array<std::uint8_t, 2> PeerRecordPayloadType = {0x03, 0x01};

// Addresses we take from one record. A peer announces a few dozen at most; the bound keeps what
// one record can make us store small.
constexpr std::size_t MaxRecordAddrs = 128;

struct PeerRecord
{
    PeerId peerId;
    // Grows with every new record of the same peer; a record with a lower one is stale.
    std::uint64_t seq = 0;
    std::vector<Multiaddr> addrs;

    friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

[[nodiscard]] std::vector<std::uint8_t> EncodePeerRecord(const PeerRecord& record);
// Errors: RecordErrc::Malformed (not a record, or a peer ID that is not valid), TooManyAddrs.
// Addresses that do not decode (protocols we do not know) are skipped: the rest stay usable.
[[nodiscard]] Result<PeerRecord> DecodePeerRecord(std::span<const std::uint8_t> bytes);

// The signed envelope of record under key. The record's peer ID must be key's.
[[nodiscard]] Result<std::vector<std::uint8_t>> SealPeerRecord(const PrivateKey& key, const PeerRecord& record);

// Opens an envelope holding a peer record: signature, payload type, the record itself, and that
// the record names the peer whose key signed it. Errors: those of Open and DecodePeerRecord,
// RecordErrc::WrongPayloadType, PeerMismatch.
[[nodiscard]] Result<PeerRecord> OpenPeerRecord(std::span<const std::uint8_t> envelope);

// The sequence number for a new record after `previous`: the current Unix time in nanoseconds
// (as go peers use, so it keeps growing across restarts with the same key), or previous + 1 when
// the clock has not moved past it.
[[nodiscard]] std::uint64_t NextSeq(std::uint64_t previous);

}  // namespace p2p::record
