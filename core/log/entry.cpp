// Activity log entry formatting.
#include "core/log/entry.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace logentry {

std::string Timestamp(std::time_t t)
{
    // Fixed tables instead of strftime, whose names follow the locale. The order matches tm_wday,
    // where 0 is Sunday, and tm_mon, where 0 is January.
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm = {};
    ::localtime_r(&t, &tm);

    std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
    // Zones without an abbreviation of their own carry a numeric name such as "+0530" or "-03".
    const bool named =
        std::any_of(zone.begin(), zone.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
    if (!named) {
        const long offset = tm.tm_gmtoff;
        // The sign is split off first so that division and remainder work on a positive number:
        // -12600 s gives 210 minutes, printed as "-0330".
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        char offsetText[8];
        std::snprintf(offsetText, sizeof offsetText, "%c%02ld%02ld", offset < 0 ? '-' : '+', minutes / 60 % 100,
                      minutes % 60);
        zone = offsetText;
    }
    char buffer[64];
    // The format ends in a space because the zone is appended after it. tm_year counts from 1900.
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d ",
                  days.at(static_cast<std::size_t>(tm.tm_wday)), tm.tm_mday,
                  months.at(static_cast<std::size_t>(tm.tm_mon)), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer + zone;
}

std::string Info(std::time_t t, std::string_view info, const p2p::FormatArgs& args)
{
    // The finished message goes in as a %s argument, so percent signs in it are not read as format
    // verbs.
    return p2p::Sprintf("[%s] %s\n", Timestamp(t), p2p::Format(info, args));
}

std::string Error(std::time_t t, const p2p::Error& err) { return p2p::Sprintf("[%s] Error: %v\n", Timestamp(t), err); }

}  // namespace logentry
