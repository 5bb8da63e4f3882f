// Fuzzes the HTTP/3 frame reader: the input read whole and in pieces of a size the input picks gives
// the same frames and the same error, no frame exceeds its type's bound, every step takes bytes or
// gives a frame, and the frames it gave, written again, read back the same without error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <system_error>
#include <vector>

#include "p2p/transport/webtransport/h3Frame.hpp"

using namespace p2p::wt;

namespace {

struct Outcome
{
    std::vector<Frame> frames;
    std::error_code error;
};

std::size_t boundOf(std::uint64_t type)
{
    switch (type) {
    case FrameHeaders: return MaxHeadersFrame;
    case FrameData: return MaxDataFrame;
    case FrameSettings: return MaxSettingsFrame;
    default: return MaxVarintFrame;
    }
}

Outcome run(StreamKind kind, std::span<const std::uint8_t> bytes, std::size_t chunk)
{
    FrameReader reader(kind);
    Outcome out;
    for (std::size_t at = 0; at < bytes.size();) {
        auto piece = bytes.subspan(at, std::min(chunk, bytes.size() - at));
        at += piece.size();
        while (!piece.empty()) {
            auto step = reader.Read(piece);
            if (!step) {
                out.error = step.error().Code();
                return out;
            }
            if (step->consumed > piece.size() || (step->consumed == 0 && !step->frame)) std::abort();
            piece = piece.subspan(step->consumed);
            if (step->frame) {
                if (step->frame->payload.size() > boundOf(step->frame->type)) std::abort();
                out.frames.push_back(std::move(*step->frame));
            }
        }
    }
    if (auto end = reader.Finish(); !end) out.error = end.error().Code();
    return out;
}

}  // namespace

// Input: one byte (bit 0: control stream or request stream; the rest: piece size - 1), then the
// stream's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const StreamKind kind = (data[0] & 1) ? StreamKind::Control : StreamKind::Request;
    const std::size_t chunk = (data[0] >> 1) + 1;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const Outcome whole = run(kind, bytes, bytes.size() + 1);
    const Outcome pieces = run(kind, bytes, chunk);
    if (whole.error != pieces.error || whole.frames != pieces.frames) std::abort();
    std::vector<std::uint8_t> again;
    for (const Frame& f : whole.frames) AppendFrame(again, f.type, f.payload);
    const Outcome reread = run(kind, again, chunk);
    if (reread.error || reread.frames != whole.frames) std::abort();
    return 0;
}
