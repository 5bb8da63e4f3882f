// multistream-select 1.0.0 messages: uvarint length ‖ UTF-8 text ‖ '\n', the length counting the
// newline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::multistream {

constexpr std::string_view ProtocolId = "/multistream/1.0.0";
constexpr std::string_view NotAvailable = "na";
constexpr std::string_view List = "ls";

// Longest message body (text plus newline) we send or accept. Peers (go, js) reject anything
// longer, and it bounds what a peer can make us buffer before negotiation ends.
constexpr std::size_t MaxMessageLength = 1024;

enum class Errc
{
    TooLong = 1,        // length prefix above MaxMessageLength
    BadLength,          // length prefix is not a minimal varint
    MissingNewline,     // the body does not end in '\n'
    BadText,            // the body is not UTF-8 or holds another newline
    BadHeader,          // the first message is not ProtocolId
    UnexpectedMessage,  // an answer that is neither the proposal nor "na"
    NotSupported,       // every proposal was refused
};
const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

// Appends the framed message for text (which must not contain '\n' and must fit
// MaxMessageLength - 1 bytes).
void AppendMessage(std::vector<std::uint8_t>& out, std::string_view text);

struct Message
{
    std::string text;        // without the newline
    std::size_t length = 0;  // bytes consumed, prefix included
};

// Decodes the message at the start of bytes. Returns nullopt when bytes end inside the message
// (the caller reads more); an Error when the bytes can never form a valid message.
[[nodiscard]] Result<std::optional<Message>> DecodeMessage(std::span<const std::uint8_t> bytes);

}  // namespace p2p::multistream

template <>
struct std::is_error_code_enum<p2p::multistream::Errc> : std::true_type
{};
