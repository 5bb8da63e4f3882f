// Signed envelopes: a payload of a named type, signed by a peer's key under a domain string that
// the context supplies and that never travels, so a signature made for one purpose cannot be
// replayed for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"

namespace p2p::record {

// Largest envelope we open. Envelopes reach us inside identify messages, which are bounded
// themselves; this keeps the codec safe on its own.
constexpr std::size_t MaxEnvelopeLength = 8192;

struct Envelope
{
    PublicKey publicKey;
    std::vector<std::uint8_t> payloadType;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> signature;
};

// The bytes that are signed: each of domain, payload type and payload preceded by its length as
// an unsigned varint.
[[nodiscard]] std::vector<std::uint8_t> SignedBytes(std::string_view domain, std::span<const std::uint8_t> payloadType,
                                                    std::span<const std::uint8_t> payload);

// Signs payload under domain with key and returns the encoded envelope.
[[nodiscard]] Result<std::vector<std::uint8_t>> Seal(const PrivateKey& key, std::string_view domain,
                                                     std::span<const std::uint8_t> payloadType,
                                                     std::span<const std::uint8_t> payload);

// Decodes an envelope and checks its signature under domain. Errors: RecordErrc::Malformed,
// BadKey (the key does not decode, or is of a type we cannot check), BadSignature. The payload
// type is not checked here: each record kind checks its own.
[[nodiscard]] Result<Envelope> Open(std::span<const std::uint8_t> bytes, std::string_view domain);

}  // namespace p2p::record
