// HTTP/3 SETTINGS: reading the server's, writing ours, and whether the server's allow a
// WebTransport session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::wt {

// Setting identifiers. Several WebTransport-era settings changed codepoint from one draft to the
// next; servers in use send one or more of them, so we name each by what it is and which drafts
// used it.
constexpr std::uint64_t SettingQpackMaxTableCapacity = 0x01;
constexpr std::uint64_t SettingMaxFieldSectionSize = 0x06;
constexpr std::uint64_t SettingQpackBlockedStreams = 0x07;
constexpr std::uint64_t SettingEnableConnectProtocol = 0x08;                 // extended CONNECT (RFC 9220)
constexpr std::uint64_t SettingH3Datagram = 0x33;                            // RFC 9297 and its draft 09 on
constexpr std::uint64_t SettingH3DatagramDraft04 = 0xffd277;                 // H3 datagram drafts 04 to 08
constexpr std::uint64_t SettingEnableWebTransport = 0x2b603742;              // WebTransport drafts 02 to 05: 1 enables
constexpr std::uint64_t SettingWebTransportMaxSessionsDraft04 = 0x2b603743;  // drafts 04 and 05: > 0
constexpr std::uint64_t SettingWebTransportMaxSessions = 0xc671706a;         // drafts 07 to 12: > 0

// More settings than any server sends (a dozen plus grease); a SETTINGS frame with more is refused
// rather than kept.
constexpr std::size_t MaxSettings = 64;

struct Setting
{
    std::uint64_t id = 0;
    std::uint64_t value = 0;

    friend bool operator==(const Setting&, const Setting&) = default;
};

// The settings a peer sent, in its order.
struct Settings
{
    std::vector<Setting> entries;

    // The value sent for id, if it was sent.
    [[nodiscard]] std::optional<std::uint64_t> Get(std::uint64_t id) const;
};

// Reads a SETTINGS frame's payload. Errors: FrameMalformed (it ends inside an identifier or
// value), SettingsInvalid (an identifier twice, an HTTP/2 identifier HTTP/3 reserves (0x02 to
// 0x05), or more than MaxSettings entries). Unknown identifiers are kept: they are how extensions
// and grease arrive, and only the caller knows which it wants.
[[nodiscard]] Result<Settings> ParseSettings(std::span<const std::uint8_t> payload);

[[nodiscard]] std::vector<std::uint8_t> SerializeSettings(std::span<const Setting> settings);

// What our client sends: the WebTransport settings of every draft servers in use check, each 1.
// QPACK's table capacity and blocked streams are left at their default, 0, which is what we want:
// no dynamic table, so no encoder stream to read.
[[nodiscard]] std::vector<Setting> ClientSettings();

// Whether a server's settings allow a WebTransport session as our client speaks it (":protocol
// webtransport", 0x41/0x54 stream prefixes with the session ID, no stream flow-control capsules):
// extended CONNECT = 1, an H3 datagram setting = 1 (0x33 or 0xffd277), and WebTransport offered by
// 0x2b603742 = 1, 0x2b603743 > 0 or 0xc671706a > 0. Later drafts' codepoints (0x14e9cd29 from
// draft 13, 0x2c7cf000 from draft 16) are not taken: those versions add stream limits that start
// at zero and are raised by capsules we do not read, so a session would stall. NoWebTransport
// otherwise, its text naming what is missing.
[[nodiscard]] Result<void> CheckServerSettings(const Settings& settings);

}  // namespace p2p::wt
