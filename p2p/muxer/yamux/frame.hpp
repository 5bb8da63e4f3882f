// yamux frame header: 12 bytes, big-endian: version, type, flags, stream ID, length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <type_traits>

#include "p2p/base/result.hpp"

namespace p2p::yamux {

constexpr std::size_t HeaderSize = 12;
constexpr std::uint8_t Version = 0;

enum class FrameType : std::uint8_t
{
    Data = 0,          // length = payload bytes following the header
    WindowUpdate = 1,  // length = receive window increment
    Ping = 2,          // stream 0; length = opaque value echoed back
    GoAway = 3,        // stream 0; length = GoAwayCode
};

// Header flags; a frame may combine them.
namespace flag {
constexpr std::uint16_t Syn = 0x1;
constexpr std::uint16_t Ack = 0x2;
constexpr std::uint16_t Fin = 0x4;
constexpr std::uint16_t Rst = 0x8;
}  // namespace flag

enum class GoAwayCode : std::uint32_t
{
    Normal = 0,
    ProtocolError = 1,
    InternalError = 2,
};

struct FrameHeader
{
    FrameType type = FrameType::Data;
    std::uint16_t flags = 0;
    std::uint32_t streamId = 0;
    std::uint32_t length = 0;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

enum class Errc
{
    Truncated = 1,     // fewer than HeaderSize bytes
    BadVersion,        // version byte other than 0
    BadType,           // unknown frame type
    ProtocolError,     // a frame that breaks the protocol (wrong stream, flags or parity)
    WindowExceeded,    // data beyond the receive window
    WindowOverflow,    // a window update that overflows the send window
    TooManyStreams,    // the peer opened more streams than we allow
    SendQueueFull,     // the peer stopped reading while we had to queue control frames
    KeepAliveTimeout,  // no answer to our ping in time
    GoAway,            // the peer or we ended the session; no new streams
    SessionClosed,     // the session is closed
};
const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

[[nodiscard]] std::array<std::uint8_t, HeaderSize> EncodeHeader(const FrameHeader& header);

// Decodes the first HeaderSize bytes. Checks version and type only; whether the frame makes sense
// for the session is the session's business.
[[nodiscard]] Result<FrameHeader> DecodeHeader(std::span<const std::uint8_t> bytes);

}  // namespace p2p::yamux

template <>
struct std::is_error_code_enum<p2p::yamux::Errc> : std::true_type
{};
