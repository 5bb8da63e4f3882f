// The one formatter: verbs, quoting and the inline reports of misuse.
#include "p2p/base/format.hpp"

#include <gtest/gtest.h>

#include "p2p/base/result.hpp"

namespace p2p {
namespace {

TEST(Format, Verbs)
{
    const Error err = MakeError(Errc::Timeout, "stream reset");
    struct Case
    {
        std::string_view name;
        std::string got, want;
    };
    const Case cases[] = {
        {"no verbs", Format("plain text", {}), "plain text"},
        {"trailing percent", Format("100%", {}), "100%!(NOVERB)"},
        {"percent", Sprintf("100%%"), "100%"},
        {"s and d", Sprintf("%s %d", "Ready.", -17), "Ready. -17"},
        {"unsigned", Sprintf("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {"v of text, error and int", Sprintf("%v|%v|%v", "a", err, 5), "a|stream reset|5"},
        {"q", Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
        {"wrong verb", Sprintf("%d", "x"), "%!d(string=x)"},
        {"missing", Sprintf("%s %s", "a"), "a %!s(MISSING)"},
        {"extra", Sprintf("%s", "a", 1), "a%!(EXTRA int=1)"},
        {"result is not reinterpreted", Sprintf("%s", "%d%s"), "%d%s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Format, QuoteEscapesLikeGo)
{
    struct Case
    {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"/ip4/1.2.3.4", R"("/ip4/1.2.3.4")"},
        {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
        {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"h\xc3\xa9llo \xe6\x97\xa5", "\"h\xc3\xa9llo \xe6\x97\xa5\""},   // printable non-ASCII stays
        {"\xff\xc3", R"("\xff\xc3")"},                                    // invalid bytes
        {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", R"("\u00a0\u2028\ufeff")"},  // non-printing
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(Quote(c.in), c.want);
    }
}

// Peer text on its way to a log: nothing in it may end the log line, start another or reach the
// terminal as a control sequence; everything else stays as it was.
TEST(Format, EscapeControlsLeavesNoActiveByte)
{
    struct Case
    {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"", ""},
        {R"({"type":"x\n"} "quoted" \ /ip4/1.2.3.4)", R"({"type":"x\n"} "quoted" \ /ip4/1.2.3.4)"},
        {"x\nConnection string: /ip4/6.6.6.6", R"(x\nConnection string: /ip4/6.6.6.6)"},
        {"a\r\tb", R"(a\r\tb)"},
        {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
        {std::string_view("\x00\x7f", 2), R"(\x00\x7f)"},
        {"\xc2\x9b"
         "31m \xc2\x85",
         R"(\u009b31m \u0085)"},      // C1 CSI and next-line
        {"\x9b\xff", R"(\x9b\xff)"},  // not UTF-8
        {"h\xc3\xa9llo \xe6\x97\xa5 \xc2\xa0", "h\xc3\xa9llo \xe6\x97\xa5 \xc2\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        const std::string got = EscapeControls(c.in);
        EXPECT_EQ(got, c.want);
        for (const char b : got) {
            EXPECT_FALSE(static_cast<unsigned char>(b) < 0x20 || b == 0x7f);
        }
    }
}

}  // namespace
}  // namespace p2p
