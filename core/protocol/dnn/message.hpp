// The DNN message: the envelope of every line on a "/dnn/1.0.0" stream, and its line codec.
#pragma once

#include <string>
#include <string_view>

#include "p2p/base/result.hpp"

namespace dnn {

// The protocol ID negotiated for DNN streams; it is the protocol's only version mark.
inline constexpr std::string_view ProtocolID = "/dnn/1.0.0";
// The one message type: Data holds the JSON text of a NodeList.
inline constexpr std::string_view NodeListType = "nodelist";

struct Message
{
    std::string Type;
    std::string Data;

    friend bool operator==(const Message&, const Message&) = default;
};

// The message as one line: compact JSON with the keys "type" and "data" in that order, always
// both, then one line feed. Cannot fail: every field is text, and text with invalid UTF-8 is
// written with U+FFFD in place of the bad bytes.
[[nodiscard]] std::string EncodeMessageLine(const Message& message) noexcept;

// Decodes one line as read (its line feed and any CR before it are white space) into a fresh
// Message. The line must be exactly one JSON value: an object, or null for an empty Message.
// Errors: Errc::Syntax ("unexpected end of JSON input" for an empty or blank line, otherwise
// "invalid character ..."), Errc::WrongKind ("cannot decode number into text field \"type\"").
// Keys match exactly first, then ignoring letter case; unknown keys are skipped.
[[nodiscard]] p2p::Result<Message> DecodeMessage(std::string_view line) noexcept;

// The error reported for a message whose type is not "nodelist": "unknown message type `X`"
// with the type as received, its control characters escaped (the text goes to a log). Reading
// goes on after it.
[[nodiscard]] p2p::Error UnknownTypeError(std::string_view type) noexcept;

}  // namespace dnn
