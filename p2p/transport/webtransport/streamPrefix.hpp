// The first bytes of our HTTP/3 streams: the control stream's type and SETTINGS, and the prefixes
// that tie a WebTransport stream to its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::wt {

// Unidirectional stream types.
constexpr std::uint64_t StreamTypeControl = 0x00;
constexpr std::uint64_t StreamTypePush = 0x01;
constexpr std::uint64_t StreamTypeQpackEncoder = 0x02;
constexpr std::uint64_t StreamTypeQpackDecoder = 0x03;
constexpr std::uint64_t StreamTypeWebTransport = 0x54;
// Opens a bidirectional WebTransport stream in place of a frame type; no length follows.
constexpr std::uint64_t BidiStreamSignal = 0x41;

// Stream type 0x00 and our SETTINGS frame: what we write first on the control stream we open.
// QPACK streams are not opened: our dynamic table has no capacity and we allow none of the
// server's, so neither side has anything to say on them.
[[nodiscard]] std::vector<std::uint8_t> ControlStreamPreface();

// 0x41 and the session ID (the CONNECT stream's ID): the start of each bidirectional stream we open
// within the session.
[[nodiscard]] std::vector<std::uint8_t> BidiStreamPrefix(std::uint64_t sessionId);
// 0x54 and the session ID: the start of each unidirectional stream we open within the session.
[[nodiscard]] std::vector<std::uint8_t> UniStreamPrefix(std::uint64_t sessionId);

struct SessionStreamPrefix
{
    std::uint64_t sessionId = 0;
    std::size_t length = 0;  // bytes of the prefix; the stream's data follows
};

// Reads the prefix of a bidirectional stream the server opened. Truncated while bytes end inside
// it; FrameUnexpected when the stream starts with anything but the WebTransport signal (we serve
// no HTTP requests).
[[nodiscard]] Result<SessionStreamPrefix> ReadBidiStreamPrefix(std::span<const std::uint8_t> bytes);

}  // namespace p2p::wt
