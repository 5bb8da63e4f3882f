// The HTTP/3 frame reader: the same frames however the bytes are split, the bound of each type,
// unknown types skipped, what each stream kind refuses, and a stream that ends inside a frame.
#include "p2p/transport/webtransport/h3Frame.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "p2p/transport/webtransport/error.hpp"
#include "p2p/transport/webtransport/quicVarint.hpp"
#include "tests/support/hex.hpp"

namespace p2p::wt {
namespace {

using testing_support::FromHex;

struct Outcome
{
    std::vector<Frame> frames;
    std::error_code error;  // from Read, or from Finish at the end of the input
};

// Feeds bytes in pieces of chunk bytes, as a stream would deliver them, then ends the stream.
Outcome readAll(StreamKind kind, std::span<const std::uint8_t> bytes, std::size_t chunk)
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
                // Errors are final.
                auto again = reader.Read(piece);
                EXPECT_FALSE(again);
                if (!again) {
                    EXPECT_EQ(again.error().Code(), out.error);
                }
                return out;
            }
            EXPECT_LE(step->consumed, piece.size());
            EXPECT_TRUE(step->consumed > 0 || step->frame);
            piece = piece.subspan(step->consumed);
            if (step->frame) out.frames.push_back(std::move(*step->frame));
        }
    }
    if (auto end = reader.Finish(); !end) out.error = end.error().Code();
    return out;
}

Frame frame(std::uint64_t type, std::string_view payloadHex) { return Frame{type, FromHex(payloadHex)}; }

TEST(H3FrameReader, StreamsSplitAnyWay)
{
    struct Case
    {
        std::string_view name;
        StreamKind kind;
        std::string_view input;
        std::vector<Frame> frames;
        std::error_code error;
    };
    const auto request = StreamKind::Request;
    const auto control = StreamKind::Control;
    const Case cases[] = {
        {"headers then data", request, "01 03 aabbcc 00 02 dddd", {frame(1, "aabbcc"), frame(0, "dddd")}, {}},
        {"empty frame", request, "00 00", {frame(0, "")}, {}},
        {"longer varints than needed", request, "40 01 40 02 aabb", {frame(1, "aabb")}, {}},
        {"unknown type skipped", request, "21 04 01020304 01 01 ff", {frame(1, "ff")}, {}},
        {"unknown two-byte type and length", request, "7fff 4005 0102030405 00 01 07", {frame(0, "07")}, {}},
        {"settings on a request stream", request, "04 00", {}, H3Errc::FrameUnexpected},
        {"goaway on a request stream", request, "07 01 00", {}, H3Errc::FrameUnexpected},
        {"push promise without our consent", request, "05 01 00", {}, H3Errc::FrameUnexpected},
        {"HTTP/2 PRIORITY", request, "01 01 aa 02 00", {frame(1, "aa")}, H3Errc::FrameUnexpected},
        {"HTTP/2 CONTINUATION", request, "09 00", {}, H3Errc::FrameUnexpected},
        {"stream signal mid-stream", request, "4041 00", {}, H3Errc::FrameUnexpected},
        {"headers too long", request, "01 80004001", {}, H3Errc::FrameTooLarge},
        {"ends inside a header", request, "01", {}, H3Errc::FrameMalformed},
        {"ends inside a payload", request, "01 03 aabb", {}, H3Errc::FrameMalformed},
        {"ends inside a skipped frame", request, "21 05 0102", {}, H3Errc::FrameMalformed},
        {"settings then goaway", control, "04 02 0801 07 01 00", {frame(4, "0801"), frame(7, "00")}, {}},
        {"grease after settings", control, "04 00 21 00 0d 01 05", {frame(4, ""), frame(0x0d, "05")}, {}},
        {"goaway first", control, "07 01 00", {}, H3Errc::MissingSettings},
        {"grease before settings", control, "21 00 04 00", {}, H3Errc::MissingSettings},
        {"second settings", control, "04 00 04 00", {frame(4, "")}, H3Errc::FrameUnexpected},
        {"headers on the control stream", control, "04 00 01 00", {frame(4, "")}, H3Errc::FrameUnexpected},
        {"data on the control stream", control, "04 00 00 00", {frame(4, "")}, H3Errc::FrameUnexpected},
        {"goaway longer than a varint", control, "04 00 07 09", {frame(4, "")}, H3Errc::FrameTooLarge},
        {"settings too long", control, "04 5001", {}, H3Errc::FrameTooLarge},
    };
    for (const Case& c : cases) {
        const auto input = FromHex(c.input);
        for (std::size_t chunk :
             {std::numeric_limits<std::size_t>::max(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << chunk);
            const Outcome out = readAll(c.kind, input, chunk);
            EXPECT_EQ(out.frames, c.frames);
            EXPECT_EQ(out.error, c.error);
        }
    }
}

TEST(H3FrameReader, EachTypeTakesUpToItsBound)
{
    struct Case
    {
        std::string_view name;
        StreamKind kind;
        std::uint64_t type;
        std::size_t bound;
    };
    constexpr Case cases[] = {
        {"headers", StreamKind::Request, FrameHeaders, MaxHeadersFrame},
        {"data", StreamKind::Request, FrameData, MaxDataFrame},
        {"settings", StreamKind::Control, FrameSettings, MaxSettingsFrame},
    };
    for (const Case& c : cases) {
        for (std::size_t length : {c.bound, c.bound + 1}) {
            SCOPED_TRACE(::testing::Message() << c.name << " of " << length << " bytes");
            std::vector<std::uint8_t> input;
            AppendFrame(input, c.type, std::vector<std::uint8_t>(length, 0x5a));
            const Outcome out = readAll(c.kind, input, 1000);
            if (length <= c.bound) {
                ASSERT_EQ(out.frames.size(), 1u);
                EXPECT_EQ(out.frames[0].payload.size(), length);
                EXPECT_FALSE(out.error);
            } else {
                EXPECT_TRUE(out.frames.empty());
                EXPECT_EQ(out.error, H3Errc::FrameTooLarge);
            }
        }
    }
}

// An unknown frame far larger than memory allows is passed over as it arrives, and the frame
// after it still comes through.
TEST(H3FrameReader, HugeUnknownFrameIsSkippedNotKept)
{
    constexpr std::uint64_t length = std::uint64_t{1} << 40;
    std::vector<std::uint8_t> header;
    AppendFrameHeader(header, 0x21, length);
    FrameReader reader(StreamKind::Request);
    auto step = reader.Read(header);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->consumed, header.size());
    const std::vector<std::uint8_t> block(1 << 20, 0);
    for (int i = 0; i < 64; ++i) {
        auto skipped = reader.Read(block);
        ASSERT_TRUE(skipped);
        ASSERT_EQ(skipped->consumed, block.size());
        ASSERT_FALSE(skipped->frame);
    }
    auto end = reader.Finish();  // still inside it
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), H3Errc::FrameMalformed);
}

TEST(H3FrameHeader, RoundTripAndTruncation)
{
    std::vector<std::uint8_t> out;
    AppendFrameHeader(out, 0x2b603742, 70000);
    EXPECT_EQ(out, FromHex("ab603742 80011170"));
    auto header = ParseFrameHeader(out);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, 0x2b603742u);
    EXPECT_EQ(header->length, 70000u);
    EXPECT_EQ(header->size, out.size());
    for (std::size_t n = 0; n < out.size(); ++n) {
        SCOPED_TRACE(n);
        auto cut = ParseFrameHeader(std::span(out).first(n));
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), H3Errc::Truncated);
    }
}

}  // namespace
}  // namespace p2p::wt
