// Codec of the circuit relay v2 messages (hop and stop), with the bound we apply to what peers
// send. Fields that real peers decode as required are always written: type, peer.id,
// reservation.expire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/protocol/relay/status.hpp"

namespace p2p::relay {

// Client to relay: reservations and circuits to a peer.
constexpr std::string_view HopProtocolId = "/libp2p/circuit/relay/0.2.0/hop";
// Relay to target: a circuit arriving for us.
constexpr std::string_view StopProtocolId = "/libp2p/circuit/relay/0.2.0/stop";

// Largest message body, as go and rust peers bound theirs; also the most we send.
constexpr std::size_t MaxMessageLength = 4096;

enum class HopType : std::uint32_t
{
    Reserve = 0,
    Connect = 1,
    Status = 2,
};

enum class StopType : std::uint32_t
{
    Connect = 0,
    Status = 1,
};

// What a relay allows on one circuit; zero means no limit. The relay resets the circuit when one
// runs out.
struct Limit
{
    std::uint32_t durationSeconds = 0;
    std::uint64_t dataBytes = 0;  // in each direction

    friend bool operator==(const Limit&, const Limit&) = default;
};

struct RelayPeer
{
    PeerId id;                          // written even when empty; must be valid when read
    std::vector<Multiaddr> addrs = {};  // addresses that do not decode are skipped when read

    friend bool operator==(const RelayPeer&, const RelayPeer&) = default;
};

struct Reservation
{
    std::uint64_t expireUnixSeconds = 0;
    std::vector<Multiaddr> addrs = {};  // the relay's own addresses; undecodable ones are skipped
    std::optional<std::vector<std::uint8_t>> voucher = {};  // signed envelope bytes, advisory

    friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct HopMessage
{
    HopType type = HopType::Reserve;
    std::optional<RelayPeer> peer = {};
    std::optional<Reservation> reservation = {};
    std::optional<Limit> limit = {};
    std::optional<Status> status = {};

    friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage
{
    StopType type = StopType::Connect;
    std::optional<RelayPeer> peer = {};
    std::optional<Limit> limit = {};
    std::optional<Status> status = {};

    friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

[[nodiscard]] std::vector<std::uint8_t> EncodeHopMessage(const HopMessage& message);
[[nodiscard]] std::vector<std::uint8_t> EncodeStopMessage(const StopMessage& message);

// Read one message body (without its length prefix). Errors: RelayErrc::TooLarge over
// MaxMessageLength; RelayErrc::Malformed for bytes that are not such a message, a missing or
// unknown type, or a peer whose ID is missing or not a valid peer ID. A status value the
// protocol does not define reads as no status.
[[nodiscard]] Result<HopMessage> DecodeHopMessage(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<StopMessage> DecodeStopMessage(std::span<const std::uint8_t> bytes);

}  // namespace p2p::relay
