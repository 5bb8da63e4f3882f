// HTTP/3 frames: the type-length header, and a reader that takes a stream's bytes as they arrive and
// gives whole frames, within a bound per frame type, skipping frame types it does not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::wt {

constexpr std::uint64_t FrameData = 0x00;
constexpr std::uint64_t FrameHeaders = 0x01;
constexpr std::uint64_t FrameCancelPush = 0x03;
constexpr std::uint64_t FrameSettings = 0x04;
constexpr std::uint64_t FramePushPromise = 0x05;
constexpr std::uint64_t FrameGoaway = 0x07;
constexpr std::uint64_t FrameMaxPushId = 0x0d;

// Bounds on the frames we buffer. A response header block of a WebTransport server is a status and
// a few fields; 16 KiB leaves room for a verbose server and keeps a hostile one from holding more.
constexpr std::size_t MaxHeadersFrame = 16 * 1024;
// Real servers send a dozen settings (about 100 bytes) plus grease; 4 KiB is far above that.
constexpr std::size_t MaxSettingsFrame = 4 * 1024;
// DATA on the CONNECT stream carries capsules (session close with a message of at most 1 KiB, drain).
constexpr std::size_t MaxDataFrame = 16 * 1024;
// GOAWAY, MAX_PUSH_ID and CANCEL_PUSH hold one varint.
constexpr std::size_t MaxVarintFrame = 8;

struct FrameHeader
{
    std::uint64_t type = 0;
    std::uint64_t length = 0;  // payload bytes that follow the header
    std::size_t size = 0;      // bytes of the header itself
};

// Reads a frame header from the start of bytes; H3Errc::Truncated when bytes end inside it.
[[nodiscard]] Result<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> bytes);

void AppendFrameHeader(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length);
void AppendFrame(std::vector<std::uint8_t>& out, std::uint64_t type, std::span<const std::uint8_t> payload);

// Which frames a stream may carry: the peer's control stream (SETTINGS first, then GOAWAY and the
// push frames) or a request stream (HEADERS and DATA).
enum class StreamKind
{
    Control,
    Request,
};

struct Frame
{
    std::uint64_t type = 0;
    std::vector<std::uint8_t> payload;

    friend bool operator==(const Frame&, const Frame&) = default;
};

struct ReadStep
{
    std::size_t consumed = 0;    // bytes of the input taken; the rest belongs to later steps
    std::optional<Frame> frame;  // set when a frame ended within them
};

// Reads the frames of one stream after its type prefix. Pure: the caller moves bytes in. A frame
// of a type we do not know (extensions, grease) is skipped as its bytes arrive, whatever its
// length, without being kept. Errors are final: after one, every call returns it again.
class FrameReader
{
public:
    explicit FrameReader(StreamKind kind) : kind_(kind) {}

    // Takes bytes up to the end of the next whole frame and stops there, so a step gives at most
    // one frame; call again with the rest. Errors: FrameTooLarge (a length above the type's bound,
    // reported as soon as the header is read), FrameUnexpected (HTTP/2-only types, the WebTransport
    // stream signal, a frame the stream kind forbids, a second SETTINGS), MissingSettings (a control
    // stream whose first frame is not SETTINGS).
    [[nodiscard]] Result<ReadStep> Read(std::span<const std::uint8_t> bytes);

    // The stream ended (FIN): fine between frames; inside one it is FrameMalformed.
    [[nodiscard]] Result<void> Finish() const;

private:
    [[nodiscard]] Result<void> startFrame(const FrameHeader& header);

    StreamKind kind_;
    std::vector<std::uint8_t> header_;  // header bytes so far: at most two varints, 16 bytes
    bool inPayload_ = false;
    bool skipping_ = false;        // the current frame's type is unknown: drop its payload
    std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
    Frame current_;
    bool sawFrame_ = false;
    std::optional<Error> error_;
};

}  // namespace p2p::wt
