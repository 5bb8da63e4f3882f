// WebTransport stream prefixes: the bytes we write and the server's prefix read back.
#include "p2p/transport/webtransport/streamPrefix.hpp"

#include <gtest/gtest.h>

#include "p2p/transport/webtransport/error.hpp"
#include "tests/support/hex.hpp"

namespace p2p::wt {
namespace {

using testing_support::FromHex;

TEST(WtStreamPrefix, Bytes)
{
    // The signal and the type need two bytes each; the CONNECT stream of a fresh connection is 0.
    EXPECT_EQ(BidiStreamPrefix(0), FromHex("4041 00"));
    EXPECT_EQ(UniStreamPrefix(0), FromHex("4054 00"));
    EXPECT_EQ(BidiStreamPrefix(68), FromHex("4041 4044"));
    EXPECT_EQ(UniStreamPrefix(4), FromHex("4054 04"));
}

TEST(WtStreamPrefix, ReadServerBidiPrefix)
{
    struct Case
    {
        std::string_view name, input;
        std::uint64_t sessionId;
        std::size_t length;
        std::error_code error;
    };
    const Case cases[] = {
        {"session 0, data after it", "4041 00 2f6d756c", 0, 3, {}},
        {"session 68", "4041 4044", 68, 4, {}},
        {"signal written long", "80000041 08", 8, 5, {}},
        {"only the signal yet", "4041", 0, 0, H3Errc::Truncated},
        {"half the signal", "40", 0, 0, H3Errc::Truncated},
        {"a HEADERS frame instead", "01 00", 0, 0, H3Errc::FrameUnexpected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = ReadBidiStreamPrefix(FromHex(c.input));
        ASSERT_EQ(read.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        EXPECT_EQ(read->sessionId, c.sessionId);
        EXPECT_EQ(read->length, c.length);
    }
}

}  // namespace
}  // namespace p2p::wt
