// Fuzzes the SETTINGS parser: what it accepts has no duplicate or reserved identifier and no more
// than the bound, writes back to settings that parse the same, and can be checked for WebTransport.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "p2p/transport/webtransport/settings.hpp"

using namespace p2p::wt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto settings = ParseSettings(std::span<const std::uint8_t>(data, size));
    if (!settings) return 0;
    if (settings->entries.size() > MaxSettings) std::abort();
    std::set<std::uint64_t> ids;
    for (const Setting& s : settings->entries) {
        if ((s.id >= 0x02 && s.id <= 0x05) || !ids.insert(s.id).second) std::abort();
    }
    auto again = ParseSettings(SerializeSettings(settings->entries));
    if (!again || again->entries != settings->entries) std::abort();
    (void)CheckServerSettings(*settings);
    return 0;
}
