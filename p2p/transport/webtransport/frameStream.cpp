// HTTP/3 frames from a stream.
#include "p2p/transport/webtransport/frameStream.hpp"

#include "p2p/transport/webtransport/error.hpp"
#include "p2p/transport/webtransport/quicVarint.hpp"

namespace p2p::wt {

Task<Result<std::optional<Frame>>> FrameStream::Next()
{
    while (true) {
        while (pos_ < len_) {
            auto step = reader_.Read({buf_.data() + pos_, len_ - pos_});
            if (!step) co_return step.error();
            pos_ += step->consumed;
            if (step->frame) co_return std::move(step->frame);
        }
        auto n = co_await stream_->ReadSome(buf_);
        if (!n) {
            if (n.error().Code() != make_error_code(StreamErrc::Eof)) co_return n.error();
            if (auto end = reader_.Finish(); !end) co_return end.error();
            co_return std::optional<Frame>{};
        }
        pos_ = 0;
        len_ = *n;
    }
}

Task<Result<std::uint64_t>> ReadVarint(ByteStream& stream)
{
    std::array<std::uint8_t, MaxQuicVarintLength> bytes{};
    std::size_t have = 0;
    while (true) {
        auto n = co_await stream.ReadSome({bytes.data() + have, 1});
        if (!n) co_return n.error();
        if (*n == 0) continue;
        ++have;
        auto v = ReadQuicVarint({bytes.data(), have});
        if (v) co_return v->value;
        // Only a truncated varint is possible here; the length byte bounds `have`.
    }
}

}  // namespace p2p::wt
