// HTTP/3 frame header codec and the incremental frame reader.
#include "p2p/transport/webtransport/h3Frame.hpp"

#include <algorithm>

#include "p2p/transport/webtransport/error.hpp"
#include "p2p/transport/webtransport/quicVarint.hpp"
#include "p2p/transport/webtransport/streamPrefix.hpp"

namespace p2p::wt {

Result<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> bytes)
{
    auto type = ReadQuicVarint(bytes);
    if (!type) return Unexpected{type.error()};
    auto length = ReadQuicVarint(bytes.subspan(type->length));
    if (!length) return Unexpected{length.error()};
    return FrameHeader{type->value, length->value, type->length + length->length};
}

void AppendFrameHeader(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length)
{
    AppendQuicVarint(out, type);
    AppendQuicVarint(out, length);
}

void AppendFrame(std::vector<std::uint8_t>& out, std::uint64_t type, std::span<const std::uint8_t> payload)
{
    AppendFrameHeader(out, type, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

namespace {

// Frame types of HTTP/2 that HTTP/3 reserves (PRIORITY, PING, WINDOW_UPDATE, CONTINUATION): a peer
// sending one is broken, so it is an error rather than an unknown type to skip.
bool reservedFromHttp2(std::uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

// The bound of a type this stream kind may carry; nullopt when it may not carry it. Unknown types
// are not asked about.
std::optional<std::size_t> boundFor(StreamKind kind, std::uint64_t type)
{
    switch (type) {
    case FrameSettings: return kind == StreamKind::Control ? std::optional(MaxSettingsFrame) : std::nullopt;
    case FrameGoaway:
    case FrameMaxPushId:
    case FrameCancelPush: return kind == StreamKind::Control ? std::optional(MaxVarintFrame) : std::nullopt;
    case FrameHeaders: return kind == StreamKind::Request ? std::optional(MaxHeadersFrame) : std::nullopt;
    case FrameData: return kind == StreamKind::Request ? std::optional(MaxDataFrame) : std::nullopt;
    // We never send MAX_PUSH_ID, so a server may not push.
    case FramePushPromise: return std::nullopt;
    }
    return std::nullopt;
}

bool known(std::uint64_t type)
{
    return type == FrameData || type == FrameHeaders || type == FrameCancelPush || type == FrameSettings ||
           type == FramePushPromise || type == FrameGoaway || type == FrameMaxPushId;
}

}  // namespace

Result<void> FrameReader::startFrame(const FrameHeader& header)
{
    const bool first = !sawFrame_;
    sawFrame_ = true;
    if (kind_ == StreamKind::Control && first && header.type != FrameSettings)
        return Unexpected{Error(H3Errc::MissingSettings)};
    // The stream signal only opens a WebTransport stream; a stream that carries frames never holds it.
    if (reservedFromHttp2(header.type) || header.type == BidiStreamSignal)
        return Unexpected{Error(H3Errc::FrameUnexpected)};
    skipping_ = !known(header.type);
    if (!skipping_) {
        auto bound = boundFor(kind_, header.type);
        if (!bound || (header.type == FrameSettings && !first)) return Unexpected{Error(H3Errc::FrameUnexpected)};
        if (header.length > *bound) return Unexpected{Error(H3Errc::FrameTooLarge)};
        current_.type = header.type;
        current_.payload.clear();
        current_.payload.reserve(header.length);
    }
    remaining_ = header.length;
    inPayload_ = true;
    return {};
}

Result<ReadStep> FrameReader::Read(std::span<const std::uint8_t> bytes)
{
    if (error_) return Unexpected{*error_};
    ReadStep step;
    auto fail = [this](Error e) -> Result<ReadStep> {
        error_ = e;
        return Unexpected{std::move(e)};
    };
    // The header arrives a byte at a time at worst; it is at most 16 bytes, so taking it byte by
    // byte costs nothing and never takes a byte of the payload by mistake.
    while (!inPayload_ && step.consumed < bytes.size()) {
        header_.push_back(bytes[step.consumed++]);
        auto header = ParseFrameHeader(header_);
        if (!header) continue;  // only Truncated is possible
        header_.clear();
        if (auto started = startFrame(*header); !started) return fail(started.error());
    }
    if (!inPayload_) return step;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - step.consumed));
    if (!skipping_) {
        auto from = bytes.begin() + static_cast<std::ptrdiff_t>(step.consumed);
        current_.payload.insert(current_.payload.end(), from, from + static_cast<std::ptrdiff_t>(take));
    }
    step.consumed += take;
    remaining_ -= take;
    if (remaining_ == 0) {
        inPayload_ = false;
        if (!skipping_) step.frame = std::move(current_);
        current_ = Frame{};
    }
    return step;
}

Result<void> FrameReader::Finish() const
{
    if (error_) return Unexpected{*error_};
    if (inPayload_ || !header_.empty()) return Unexpected{Error(H3Errc::FrameMalformed)};
    return {};
}

}  // namespace p2p::wt
