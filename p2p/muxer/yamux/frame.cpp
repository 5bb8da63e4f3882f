// yamux frame header codec and the muxer's error category.
#include "p2p/muxer/yamux/frame.hpp"

#include <string>

namespace p2p::yamux {
namespace {
// Converts yamux frame headers to and from their 12 bytes and gives the muxer's errors their
// texts. EncodeHeader and DecodeHeader share fixed offsets, with putU32 and getU32 handling the
// two 32-bit fields, so a layout change on one side needs the same change on the other.
// DecodeHeader reports bad input through its result; EncodeHeader checks nothing and writes the
// fields as given.
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "yamux"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::Truncated: return "yamux header truncated";
        case Errc::BadVersion: return "yamux: invalid protocol version";
        case Errc::BadType: return "yamux: invalid frame type";
        case Errc::ProtocolError: return "yamux: protocol error";
        case Errc::WindowExceeded: return "yamux: receive window exceeded";
        case Errc::WindowOverflow: return "yamux: send window overflow";
        case Errc::TooManyStreams: return "yamux: too many streams";
        case Errc::SendQueueFull: return "yamux: send queue full";
        case Errc::KeepAliveTimeout: return "yamux: keepalive timeout";
        case Errc::GoAway: return "yamux: session shutdown";
        case Errc::SessionClosed: return "yamux: session closed";
        }
        return "yamux error";
    }
};

// 262144 (0x40000) is written as 00 04 00 00 whatever the host's byte order, because shifts work
// on values.
void putU32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getU32(const std::uint8_t* p)
{
    // Widened before shifting: a plain byte would promote to signed int, and a first byte of 0x80
    // or more would reach the sign bit.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
}  // namespace

const std::error_category& ErrorCategory()
{
    static const Category category;
    return category;
}

std::array<std::uint8_t, HeaderSize> EncodeHeader(const FrameHeader& header)
{
    std::array<std::uint8_t, HeaderSize> out{};
    out[0] = Version;
    out[1] = static_cast<std::uint8_t>(header.type);
    out[2] = static_cast<std::uint8_t>(header.flags >> 8);
    out[3] = static_cast<std::uint8_t>(header.flags);
    putU32(&out[4], header.streamId);
    putU32(&out[8], header.length);
    return out;
}

Result<FrameHeader> DecodeHeader(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < HeaderSize) return Error(make_error_code(Errc::Truncated));
    if (bytes[0] != Version) return Error(make_error_code(Errc::BadVersion));
    // Types run from 0 to 3 without gaps, so one upper bound ensures that the cast below yields a
    // named type; 4 is refused.
    if (bytes[1] > static_cast<std::uint8_t>(FrameType::GoAway)) return Error(make_error_code(Errc::BadType));
    FrameHeader h;
    h.type = static_cast<FrameType>(bytes[1]);
    h.flags = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
    h.streamId = getU32(&bytes[4]);
    h.length = getU32(&bytes[8]);
    return h;
}

}  // namespace p2p::yamux
