// HTTP/3 frames read from a stream: the FrameReader fed from a ByteStream, one frame at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/transport/webtransport/h3Frame.hpp"

namespace p2p::wt {

class FrameStream
{
public:
    FrameStream(ByteStreamPtr stream, StreamKind kind) : stream_(std::move(stream)), reader_(kind) {}

    // The next whole frame; nullopt when the stream ended cleanly between frames. Errors: the
    // reader's, a stream ended inside a frame, and the stream's own.
    [[nodiscard]] Task<Result<std::optional<Frame>>> Next();

    [[nodiscard]] const ByteStreamPtr& Stream() const { return stream_; }

private:
    ByteStreamPtr stream_;
    FrameReader reader_;
    std::array<std::uint8_t, 4096> buf_{};
    std::size_t pos_ = 0, len_ = 0;  // bytes read from the stream and not yet given to the reader
};

// Reads a QUIC varint from the start of a stream byte by byte, so nothing after it is taken (a
// unidirectional stream's type, a WebTransport stream's prefix). Eof when the stream ends first.
[[nodiscard]] Task<Result<std::uint64_t>> ReadVarint(ByteStream& stream);

}  // namespace p2p::wt
