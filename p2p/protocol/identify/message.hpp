// Codec of the identify message, with the bounds we apply to what peers send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::identify {

constexpr std::string_view ProtocolId = "/ipfs/id/1.0.0";
constexpr std::string_view PushProtocolId = "/ipfs/id/push/1.0.0";

// Largest message we read, as go and js peers bound theirs.
constexpr std::size_t MaxMessageLength = 8 * 1024;
// Largest message we send: rust peers refuse anything longer.
constexpr std::size_t MaxSendLength = 4096;
// Listen addresses and protocols in one identify (messages of one exchange counted together):
// real peers announce a few dozen at most, and each ends up in the peer store.
constexpr std::size_t MaxListenAddrs = 128;
constexpr std::size_t MaxProtocols = 256;
// Longer items are skipped: no usable address is this long, and a protocol ID must fit a
// multistream-select message (1024 bytes with its newline).
constexpr std::size_t MaxAddrLength = 512;
constexpr std::size_t MaxProtocolIdLength = 1023;

struct Message
{
    std::optional<std::vector<std::uint8_t>> publicKey = {};  // PublicKey protobuf of the sender
    std::vector<Multiaddr> listenAddrs = {};
    std::vector<std::string> protocols = {};
    std::optional<Multiaddr> observedAddr = {};  // the receiver's address as the sender sees it
    std::optional<std::string> protocolVersion = {};
    std::optional<std::string> agentVersion = {};
    std::optional<std::vector<std::uint8_t>> signedPeerRecord = {};  // envelope bytes

    friend bool operator==(const Message&, const Message&) = default;
};

[[nodiscard]] std::vector<std::uint8_t> EncodeMessage(const Message& message);

// Reads one message body (without its length prefix). Errors: IdentifyErrc::TooLarge,
// Malformed, TooManyAddrs, TooManyProtocols. Items that do not decode or break a per-item bound
// (an address with a protocol we do not know, an empty or oversized protocol ID, one that is not
// UTF-8) are skipped, like an unknown observed address: the rest of the message stays usable.
[[nodiscard]] Result<Message> DecodeMessage(std::span<const std::uint8_t> bytes);

// Folds a further message of the same exchange into `into`: lists are appended, single fields
// replaced when present. Peers split a large identify into several messages this way. Fails with
// TooManyAddrs or TooManyProtocols when the sum breaks the bounds.
[[nodiscard]] Result<void> MergeMessage(Message& into, Message next);

}  // namespace p2p::identify
