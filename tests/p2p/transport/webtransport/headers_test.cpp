// CONNECT header blocks: our request read back by a QPACK decoder, responses with and without a
// usable status, and the bounds and table rules on what we decode.
#include "p2p/transport/webtransport/headers.hpp"

#include <gtest/gtest.h>

#include "p2p/transport/webtransport/error.hpp"
#include "tests/support/hex.hpp"

namespace p2p::wt {
namespace {

using testing_support::FromHex;

TEST(H3Headers, ConnectRequestReadsBack)
{
    struct Case
    {
        std::string_view authority, path;
    };
    constexpr Case cases[] = {
        {"127.0.0.1:4433", LibP2pPath},
        {"[::1]:443", LibP2pPath},
        {"example.com:1", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authority);
        auto block = EncodeConnectRequest(c.authority, c.path);
        ASSERT_TRUE(block);
        // No dynamic table: required insert count and base are 0. :method CONNECT is entry 15 of
        // the static table, so the first field line is that index alone.
        ASSERT_GE(block->size(), 3u);
        EXPECT_EQ(std::vector(block->begin(), block->begin() + 3), FromHex("00 00 cf"));
        auto fields = DecodeHeaderBlock(*block);
        ASSERT_TRUE(fields);
        const std::vector<Field> want = {
            {":method", "CONNECT"},         {":protocol", "webtransport"},
            {":scheme", "https"},           {":authority", std::string(c.authority)},
            {":path", std::string(c.path)},
        };
        EXPECT_EQ(*fields, want);
    }
}

TEST(H3Headers, ResponseStatus)
{
    struct Case
    {
        std::string_view name;
        std::vector<std::uint8_t> block;
        int status;  // 0: no response
        std::error_code error;
        bool accepted = false;
    };
    auto encoded = [](std::vector<Field> fields) {
        auto block = EncodeHeaderBlock(fields);
        EXPECT_TRUE(block);
        return block ? *block : std::vector<std::uint8_t>{};
    };
    const Case cases[] = {
        // Static table entries 25 and 27 (":status 200", ":status 404"), as servers send them.
        {"200 from the static table", FromHex("0000 d9"), 200, {}, true},
        {"404 from the static table", FromHex("0000 db"), 404, {}, false},
        // :status by static name with the literal value "200", then "server: x" spelt out in full.
        {"200 as literals", FromHex("0000 5f09 03323030 26 736572766572 01 78"), 200, {}, true},
        {"200 with fields", encoded({{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}), 200, {}, true},
        {"interim 103", encoded({{":status", "103"}}), 103, {}, false},
        {"no status", encoded({{"server", "x"}}), 0, H3Errc::StatusMissing},
        {"empty block", encoded({}), 0, H3Errc::StatusMissing},
        {"status twice", encoded({{":status", "200"}, {":status", "200"}}), 0, H3Errc::StatusMissing},
        {"status not three digits", encoded({{":status", "2000"}}), 0, H3Errc::StatusMissing},
        {"status out of range", encoded({{":status", "099"}}), 0, H3Errc::StatusMissing},
        {"status with a sign", encoded({{":status", "+20"}}), 0, H3Errc::StatusMissing},
        {"request pseudo-field", encoded({{":status", "200"}, {":path", "/"}}), 0, H3Errc::HeadersInvalid},
        {"status after a field", encoded({{"server", "x"}, {":status", "200"}}), 0, H3Errc::HeadersInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = DecodeResponse(c.block);
        ASSERT_EQ(response.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(response.error(), c.error);
            continue;
        }
        EXPECT_EQ(response->status, c.status);
        auto accepted = CheckConnectResponse(*response);
        EXPECT_EQ(accepted.has_value(), c.accepted);
        if (!c.accepted && !accepted) {
            EXPECT_EQ(accepted.error(), H3Errc::ConnectRefused);
            EXPECT_EQ(accepted.error().Message(),
                      "http3: WebTransport session refused with status " + std::to_string(c.status));
        }
    }
}

TEST(H3Headers, DecodeRefusesWhatWeDoNotAllow)
{
    struct Case
    {
        std::string_view name;
        std::vector<std::uint8_t> block;
    };
    auto encoded = [](std::vector<Field> fields) {
        auto block = EncodeHeaderBlock(fields);
        EXPECT_TRUE(block);
        return block ? *block : std::vector<std::uint8_t>{};
    };
    std::vector<Field> tooMany(MaxFields + 1, Field{"a", "b"});
    // Each field is sized as name + value + 32: these two fit the block bound but not the section's.
    const std::vector<Field> tooLarge = {{"x", std::string(MaxFieldSectionSize / 2, 'a')},
                                         {"y", std::string(MaxFieldSectionSize / 2, 'b')}};
    const Case cases[] = {
        // A required insert count of 1 refers to the dynamic table, which we never allow.
        {"dynamic table reference", FromHex("0200 80")},
        {"no prefix", {}},
        {"prefix only, cut", FromHex("00")},
        {"index beyond the static table", FromHex("0000 ff7f")},
        {"literal cut short", FromHex("0000 5f1d 05 6869")},
        {"too many fields", encoded(tooMany)},
        {"field section too large", encoded(tooLarge)},
        {"block too large", std::vector<std::uint8_t>(MaxFieldSectionSize + 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fields = DecodeHeaderBlock(c.block);
        ASSERT_FALSE(fields);
        EXPECT_EQ(fields.error(), H3Errc::HeadersInvalid);
    }
    // One field fewer than too many still decodes.
    tooMany.pop_back();
    auto fields = DecodeHeaderBlock(encoded(tooMany));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->size(), MaxFields);
}

}  // namespace
}  // namespace p2p::wt
