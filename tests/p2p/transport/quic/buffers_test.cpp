// A QUIC stream's buffers: written data stays in place until acknowledged (the library points into
// it for retransmission) and is freed chunk by chunk; received data comes out in order however it
// is taken.
#include "p2p/transport/quic/streamBuffers.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace p2p::quic {
namespace {

struct Vec
{
    std::uint8_t* base;
    std::size_t len;
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0)
{
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(QuicSendBuffer, DataStaysInPlaceUntilAcknowledged)
{
    SendBuffer b;
    const auto big = bytes(SendBuffer::ChunkSize + 10);
    b.Append(big);
    Vec v[4];
    ASSERT_EQ(b.Unsent(v, 4), 2u);
    EXPECT_EQ(v[0].len, SendBuffer::ChunkSize);
    EXPECT_EQ(v[1].len, 10u);
    const std::uint8_t* first = v[0].base;

    // Half of the first chunk goes out; more data arrives; nothing moves.
    b.Sent(100);
    b.Append(bytes(5000));
    ASSERT_EQ(b.Unsent(v, 4), 3u);
    EXPECT_EQ(v[0].base, first + 100);
    EXPECT_EQ(v[0].len, SendBuffer::ChunkSize - 100);

    // An acknowledgement inside the first chunk frees nothing.
    b.Acked(100);
    EXPECT_EQ(b.Buffered(), big.size() + 5000);
    // The rest of the first chunk, the second, and 90 bytes of the third go out; an
    // acknowledgement of the first two frees exactly them.
    b.Sent(SendBuffer::ChunkSize);
    b.Acked(big.size());
    EXPECT_EQ(b.Buffered(), 5000u);
    ASSERT_EQ(b.Unsent(v, 4), 1u);
    EXPECT_EQ(v[0].len, 5000u - 90);
    // A chunk not yet wholly handed to the library stays, whatever is acknowledged.
    b.Acked(big.size() + 5000);
    EXPECT_EQ(b.Buffered(), 5000u);
    b.Sent(5000 - 90);
    EXPECT_FALSE(b.HasUnsent());
    b.Acked(big.size() + 5000);
    EXPECT_EQ(b.Buffered(), 0u);
}

TEST(QuicRecvBuffer, TakesInOrderInAnyPieces)
{
    RecvBuffer r;
    const auto data = bytes(3000);
    r.Append(std::span(data).first(1000));
    r.Append(std::span(data).subspan(1000));
    std::vector<std::uint8_t> out;
    std::uint8_t piece[700];
    while (!r.Empty()) {
        const std::size_t n = r.Take(piece);
        out.insert(out.end(), piece, piece + n);
        if (out.size() == 1400) r.Append(bytes(10, 42));  // more arrives midway
    }
    ASSERT_EQ(out.size(), 3010u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(out[3000], 42);
    EXPECT_EQ(out[3009], 51);
}

}  // namespace
}  // namespace p2p::quic
