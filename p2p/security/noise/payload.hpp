// Codec of the libp2p Noise handshake payload: identity key, signature, extensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::noise {

// A WebTransport server lists the hashes of its current certificate and of the next ones it has
// announced: a handful. The bounds keep a peer from making us hold more than that.
constexpr std::size_t MaxCerthashes = 16;
// A multihash of up to a 512-bit digest with its prefix (66 bytes) fits, with room to spare.
constexpr std::size_t MaxCerthashLength = 128;

struct Payload
{
    std::vector<std::uint8_t> identityKey;  // PublicKey protobuf of the sender's identity
    std::vector<std::uint8_t> identitySig;  // signature over the prefix and the static key
    std::vector<std::string> streamMuxers;  // early muxer negotiation, preference order
    // WebTransport: multihashes of the certificates the responding server uses or will use.
    std::vector<std::vector<std::uint8_t>> webtransportCerthashes;
    bool hasExtensions = false;
};

[[nodiscard]] std::vector<std::uint8_t> EncodePayload(const Payload& payload);
// Fails (NoiseErrc::BadPayload) on bytes that are not a payload message, and on more than
// MaxCerthashes certhashes or one longer than MaxCerthashLength; absent fields stay empty,
// unknown fields and extensions are ignored.
[[nodiscard]] Result<Payload> DecodePayload(std::span<const std::uint8_t> bytes);

}  // namespace p2p::noise
