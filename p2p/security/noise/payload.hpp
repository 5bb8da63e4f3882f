// Codec of the libp2p Noise handshake payload: identity key, signature, extensions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::noise {

struct Payload
{
    std::vector<std::uint8_t> identityKey;  // PublicKey protobuf of the sender's identity
    std::vector<std::uint8_t> identitySig;  // signature over the prefix and the static key
    std::vector<std::string> streamMuxers;  // early muxer negotiation, preference order
    bool hasExtensions = false;
};

[[nodiscard]] std::vector<std::uint8_t> EncodePayload(const Payload& payload);
// Fails (NoiseErrc::BadPayload) on bytes that are not a payload message; absent fields stay
// empty, unknown fields and extensions are ignored.
[[nodiscard]] Result<Payload> DecodePayload(std::span<const std::uint8_t> bytes);

}  // namespace p2p::noise
