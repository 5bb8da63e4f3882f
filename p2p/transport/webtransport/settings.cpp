// SETTINGS payload codec, our client's settings, and the check of a server's.
#include "p2p/transport/webtransport/settings.hpp"

#include <algorithm>
#include <unordered_set>

#include "p2p/base/format.hpp"
#include "p2p/transport/webtransport/error.hpp"
#include "p2p/transport/webtransport/quicVarint.hpp"

namespace p2p::wt {

std::optional<std::uint64_t> Settings::Get(std::uint64_t id) const
{
    auto it = std::find_if(entries.begin(), entries.end(), [id](const Setting& s) { return s.id == id; });
    if (it == entries.end()) return std::nullopt;
    return it->value;
}

namespace {
Error settingsError(H3Errc code, std::string_view why)
{
    return Error(make_error_code(code), Sprintf("http3: invalid SETTINGS: %s", why));
}
Error missing(std::string_view what)
{
    return Error(make_error_code(H3Errc::NoWebTransport),
                 Sprintf("http3: server does not offer WebTransport: %s", what));
}
}  // namespace

Result<Settings> ParseSettings(std::span<const std::uint8_t> payload)
{
    Settings settings;
    std::unordered_set<std::uint64_t> seen;
    while (!payload.empty()) {
        auto id = ReadQuicVarint(payload);
        if (!id) return Unexpected{settingsError(H3Errc::FrameMalformed, "ends inside an identifier")};
        payload = payload.subspan(id->length);
        auto value = ReadQuicVarint(payload);
        if (!value) return Unexpected{settingsError(H3Errc::FrameMalformed, "ends inside a value")};
        payload = payload.subspan(value->length);
        // HTTP/2's ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE and MAX_FRAME_SIZE have no
        // HTTP/3 meaning; a peer sending one is confused about the protocol.
        if (id->value >= 0x02 && id->value <= 0x05)
            return Unexpected{settingsError(H3Errc::SettingsInvalid, Sprintf("HTTP/2 identifier %d", id->value))};
        if (!seen.insert(id->value).second)
            return Unexpected{settingsError(H3Errc::SettingsInvalid, Sprintf("identifier %d twice", id->value))};
        if (settings.entries.size() == MaxSettings)
            return Unexpected{settingsError(H3Errc::SettingsInvalid, "too many settings")};
        settings.entries.push_back({id->value, value->value});
    }
    return settings;
}

std::vector<std::uint8_t> SerializeSettings(std::span<const Setting> settings)
{
    std::vector<std::uint8_t> out;
    for (const Setting& s : settings) {
        AppendQuicVarint(out, s.id);
        AppendQuicVarint(out, s.value);
    }
    return out;
}

std::vector<Setting> ClientSettings()
{
    // Each WebTransport server version looks for its own codepoints: sending all of them lets one
    // client reach servers built against any of these drafts.
    return {
        {SettingEnableConnectProtocol, 1},
        {SettingH3Datagram, 1},
        {SettingH3DatagramDraft04, 1},
        {SettingEnableWebTransport, 1},
        {SettingWebTransportMaxSessionsDraft04, 1},
        {SettingWebTransportMaxSessions, 1},
    };
}

Result<void> CheckServerSettings(const Settings& settings)
{
    auto is = [&](std::uint64_t id, std::uint64_t value) { return settings.Get(id) == value; };
    auto positive = [&](std::uint64_t id) { return settings.Get(id).value_or(0) > 0; };
    if (!is(SettingEnableConnectProtocol, 1)) return Unexpected{missing("no extended CONNECT")};
    if (!is(SettingH3Datagram, 1) && !is(SettingH3DatagramDraft04, 1))
        return Unexpected{missing("no HTTP/3 datagrams")};
    if (!is(SettingEnableWebTransport, 1) && !positive(SettingWebTransportMaxSessionsDraft04) &&
        !positive(SettingWebTransportMaxSessions))
        return Unexpected{missing("no WebTransport setting of a version we speak")};
    return {};
}

}  // namespace p2p::wt
