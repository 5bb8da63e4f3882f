// SETTINGS: parsing with its error cases, our own bytes exactly, and which server settings allow a
// WebTransport session.
#include "p2p/transport/webtransport/settings.hpp"

#include <gtest/gtest.h>

#include "p2p/transport/webtransport/error.hpp"
#include "p2p/transport/webtransport/streamPrefix.hpp"
#include "tests/support/hex.hpp"

namespace p2p::wt {
namespace {

using testing_support::FromHex;

TEST(H3Settings, Parse)
{
    struct Case
    {
        std::string_view name, payload;
        std::vector<Setting> entries;
        std::error_code error;
    };
    const Case cases[] = {
        {"empty", "", {}, {}},
        {"kept in order, grease and unknown ids too",
         "33 01 08 01 21 05 c000000000000001 00",
         {{0x33, 1}, {0x08, 1}, {0x21, 5}, {1, 0}},
         {}},
        {"a large value", "06 c000ffffffffffff", {{6, 0xffffffffffff}}, {}},
        {"duplicate id", "08 01 33 01 08 00", {}, H3Errc::SettingsInvalid},
        {"duplicate id written two ways", "08 01 4008 01", {}, H3Errc::SettingsInvalid},
        {"HTTP/2 ENABLE_PUSH", "02 00", {}, H3Errc::SettingsInvalid},
        {"HTTP/2 MAX_FRAME_SIZE", "05 4100", {}, H3Errc::SettingsInvalid},
        {"ends after an id", "08 01 33", {}, H3Errc::FrameMalformed},
        {"ends inside an id", "08 01 80ff", {}, H3Errc::FrameMalformed},
        {"ends inside a value", "08 40", {}, H3Errc::FrameMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParseSettings(FromHex(c.payload));
        ASSERT_EQ(parsed.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(parsed.error(), c.error);
            continue;
        }
        EXPECT_EQ(parsed->entries, c.entries);
    }
}

TEST(H3Settings, CountIsBounded)
{
    for (std::size_t count : {MaxSettings, MaxSettings + 1}) {
        SCOPED_TRACE(count);
        std::vector<Setting> many;
        for (std::size_t i = 0; i < count; ++i) many.push_back({0x100 + i, i});
        auto parsed = ParseSettings(SerializeSettings(many));
        if (count <= MaxSettings) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->entries, many);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), H3Errc::SettingsInvalid);
        }
    }
}

// The control stream's first bytes, written out by hand: stream type 0, SETTINGS of 28 bytes, then
// extended CONNECT, both H3 datagram codepoints and the three WebTransport ones, each = 1.
TEST(H3Settings, OurControlStreamPrefaceExactly)
{
    EXPECT_EQ(ControlStreamPreface(), FromHex("00 04 1c"
                                              "08 01"
                                              "33 01"
                                              "80ffd277 01"
                                              "ab603742 01"
                                              "ab603743 01"
                                              "c0000000c671706a 01"));
}

TEST(H3Settings, WhichServersOfferWebTransport)
{
    struct Case
    {
        std::string_view name;
        std::vector<Setting> settings;
        bool allowed;
    };
    const Case cases[] = {
        {"what our client sends", ClientSettings(), true},
        {"RFC datagrams, max sessions of drafts 07 to 12", {{0x08, 1}, {0x33, 1}, {0xc671706a, 16}}, true},
        {"draft datagrams, enable of draft 02", {{0x08, 1}, {0xffd277, 1}, {0x2b603742, 1}}, true},
        {"max sessions of drafts 04 and 05", {{0x08, 1}, {0x33, 1}, {0x2b603743, 1}}, true},
        {"no extended CONNECT", {{0x33, 1}, {0xc671706a, 1}}, false},
        {"extended CONNECT off", {{0x08, 0}, {0x33, 1}, {0xc671706a, 1}}, false},
        {"no datagrams", {{0x08, 1}, {0xc671706a, 1}}, false},
        {"datagrams off", {{0x08, 1}, {0x33, 0}, {0xc671706a, 1}}, false},
        {"no WebTransport setting", {{0x08, 1}, {0x33, 1}}, false},
        {"zero sessions", {{0x08, 1}, {0x33, 1}, {0xc671706a, 0}}, false},
        {"enable set to 2", {{0x08, 1}, {0x33, 1}, {0x2b603742, 2}}, false},
        // Later drafts' codepoints: their stream limits start at zero, which we do not handle.
        {"only draft 13's max sessions", {{0x08, 1}, {0x33, 1}, {0x14e9cd29, 1}}, false},
        {"only draft 16's enable", {{0x08, 1}, {0x33, 1}, {0x2c7cf000, 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = CheckServerSettings(Settings{c.settings});
        EXPECT_EQ(checked.has_value(), c.allowed);
        if (!c.allowed && !checked) {
            EXPECT_EQ(checked.error(), H3Errc::NoWebTransport);
        }
    }
}

}  // namespace
}  // namespace p2p::wt
