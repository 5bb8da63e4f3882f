// Codec of the AutoNAT v1 messages: the dial request we send and the dial response we read, with
// the bound we apply to answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::autonat {

constexpr std::string_view ProtocolId = "/libp2p/autonat/1.0.0";

// Largest message body we read, as go bounds its own: a response holds a status, a short text
// and one address, far below it.
constexpr std::size_t MaxMessageLength = 4096;

enum class Status : std::uint32_t
{
    Ok = 0,               // the server dialled one of our addresses back
    DialError = 100,      // it tried every address it would dial, and none answered
    DialRefused = 101,    // it would not dial (no address it accepts, or it is busy)
    BadRequest = 200,     // it could not use our request
    InternalError = 300,  // it failed on its own
};

// The status as the protocol names it ("OK", "E_DIAL_ERROR", ...).
[[nodiscard]] std::string_view StatusName(Status status);

struct DialResponse
{
    Status status = Status::Ok;
    std::string statusText = {};
    // The address the server reached us at; an address that does not decode reads as none.
    std::optional<Multiaddr> addr = {};

    friend bool operator==(const DialResponse&, const DialResponse&) = default;
};

// The body of a DIAL message asking the server to dial `self` at `addrs`.
[[nodiscard]] std::vector<std::uint8_t> EncodeDialRequest(const PeerId& self, std::span<const Multiaddr> addrs);

// The body of a DIAL_RESPONSE message (what a server sends; tests and the fuzzer use it).
[[nodiscard]] std::vector<std::uint8_t> EncodeDialResponse(const DialResponse& response);

// Reads one message body (without its length prefix) that must be a dial response. Errors:
// AutonatErrc::TooLarge over MaxMessageLength; Malformed for bytes that are not such a message;
// WrongType for a missing type or any type but DIAL_RESPONSE; MissingResponse when the
// dialResponse or its status is absent; UnknownStatus for a status the protocol does not define.
[[nodiscard]] Result<DialResponse> DecodeDialResponse(std::span<const std::uint8_t> bytes);

}  // namespace p2p::autonat
