// Log entries: the timestamp in every kind of zone, and the two entry formats.
#include "core/log/entry.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace logentry {
namespace {

// Shares the zone handling between the tests: TZ belongs to the whole process, so a zone set for
// one case stays in force until it is replaced or removed.
class LogEntry : public ::testing::Test
{
protected:
    // tz is a POSIX TZ string, whose offset is what is added to local time to reach UTC, so zones
    // east of Greenwich carry a minus sign. tzset makes the C library take up the new value.
    void SetZone(const char* tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Runs after a failed assertion too, so no test hands its zone to the next.
    void TearDown() override
    {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(LogEntry, TimestampInEveryKindOfZone)
{
    struct Case
    {
        const char* name;
        const char* tz;
        std::time_t t;
        const char* want;
    };
    // A numeric zone name comes out as sign and four digits: "<-03>3" at 1720000000 (09:46:40 UTC)
    // gives 06:46:40 -0300. Alphabetic names such as IST stay, even with a half-hour offset.
    const Case cases[] = {
        {"UTC at the epoch", "UTC0", 0, "Thu, 01 Jan 1970 00:00:00 UTC"},
        {"named zone, summer time", "CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, "Wed, 03 Jul 2024 11:46:40 CEST"},
        {"numeric zone name east", "<+0530>-5:30", 1720000000, "Wed, 03 Jul 2024 15:16:40 +0530"},
        {"numeric zone name west, short", "<-03>3", 1720000000, "Wed, 03 Jul 2024 06:46:40 -0300"},
        // 2024-07-04 12:34:56 UTC, a Thursday; 2024-01-02 03:04:05 UTC, a Tuesday.
        {"UTC", "UTC0", 1720096496, "Thu, 04 Jul 2024 12:34:56 UTC"},
        {"named zone, winter time", "CET-1CEST,M3.5.0,M10.5.0/3", 1704164645, "Tue, 02 Jan 2024 04:04:05 CET"},
        {"the day before", "EST5EDT,M3.2.0,M11.1.0", 1704164645, "Mon, 01 Jan 2024 22:04:05 EST"},
        {"numeric zone name west, half hour", "<-0330>3:30", 1704164645, "Mon, 01 Jan 2024 23:34:05 -0330"},
        {"abbreviation of a half-hour zone", "IST-5:30", 1720096496, "Thu, 04 Jul 2024 18:04:56 IST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetZone(c.tz);
        EXPECT_EQ(Timestamp(c.t), c.want);
    }
}

TEST_F(LogEntry, InfoAndErrorEntries)
{
    SetZone("UTC0");
    // Two line feeds end this entry: one from the last argument, one that closes every entry.
    EXPECT_EQ(Info(0, "Sended %d bytes to %s: %s", {44, "/ip4/127.0.0.1/tcp/1", "{}\n"}),
              "[Thu, 01 Jan 1970 00:00:00 UTC] Sended 44 bytes to /ip4/127.0.0.1/tcp/1: {}\n\n");
    // Only the error's message is expected in the text, not its code.
    EXPECT_EQ(Error(0, p2p::MakeError(p2p::Errc::Closed, "stream reset")),
              "[Thu, 01 Jan 1970 00:00:00 UTC] Error: stream reset\n");
}

}  // namespace
}  // namespace logentry
