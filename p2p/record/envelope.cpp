// The envelope codec over the generated protobuf classes, and its signature.
#include "p2p/record/envelope.hpp"

#include "p2p/base/varint.hpp"
#include "p2p/record/error.hpp"
#include "p2p/record/record.pb.h"

namespace p2p::record {
namespace {

// Seals a payload into a signed protobuf envelope, and opens one by parsing it and checking its
// signature. Seal and Open both rebuild the signed bytes through SignedBytes, so a change to that
// layout breaks every envelope signed before it. The domain is signed but not stored, so Open
// needs the same string that Seal was given.
void appendField(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field)
{
    // The length in front makes field boundaries part of what is signed: "ab" then "c" gives
    // 2ab1c, while "a" then "bc" gives 1a2bc.
    AppendVarint(out, field.size());
    out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

std::vector<std::uint8_t> SignedBytes(std::string_view domain, std::span<const std::uint8_t> payloadType,
                                      std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> out;
    // Room for three fields, each with the longest length prefix.
    out.reserve(domain.size() + payloadType.size() + payload.size() + 3 * MaxVarintLength);
    appendField(out, {reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()});
    appendField(out, payloadType);
    appendField(out, payload);
    return out;
}

Result<std::vector<std::uint8_t>> Seal(const PrivateKey& key, std::string_view domain,
                                       std::span<const std::uint8_t> payloadType, std::span<const std::uint8_t> payload)
{
    auto signature = key.Sign(SignedBytes(domain, payloadType, payload));
    if (!signature) return signature.error();
    const auto publicKey = key.GetPublic().Encode();
    pb::Envelope msg;
    msg.set_public_key(publicKey.data(), publicKey.size());
    msg.set_payload_type(payloadType.data(), payloadType.size());
    msg.set_payload(payload.data(), payload.size());
    msg.set_signature(signature->data(), signature->size());
    // Generated code writes fields in tag order, the form go and js produce.
    std::string bytes = msg.SerializeAsString();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<Envelope> Open(std::span<const std::uint8_t> bytes, std::string_view domain)
{
    // Checked first, so oversized input never reaches the parser.
    if (bytes.size() > MaxEnvelopeLength) return Error(make_error_code(RecordErrc::Malformed));
    pb::Envelope msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return Error(make_error_code(RecordErrc::Malformed));
    const auto* keyBytes = reinterpret_cast<const std::uint8_t*>(msg.public_key().data());
    auto key = PublicKey::Decode({keyBytes, msg.public_key().size()});
    if (!key) return Error(make_error_code(RecordErrc::BadKey));

    Envelope out{.publicKey = std::move(*key),
                 .payloadType = {msg.payload_type().begin(), msg.payload_type().end()},
                 .payload = {msg.payload().begin(), msg.payload().end()},
                 .signature = {msg.signature().begin(), msg.signature().end()}};
    auto valid = out.publicKey.Verify(SignedBytes(domain, out.payloadType, out.payload), out.signature);
    // An error means the check could not be done with this key; false, below, means it ran and the
    // signature did not match.
    if (!valid) return Error(make_error_code(RecordErrc::BadKey));
    if (!*valid) return Error(make_error_code(RecordErrc::BadSignature));
    // Success shows that the enclosed key signed this payload for this domain. Whether it is the
    // expected key or payload type is left to the caller.
    return out;
}

}  // namespace p2p::record
