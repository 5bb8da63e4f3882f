// Turns a raw connection into a multiplexed, authenticated one: multistream-select of the
// security protocol, the Noise or TLS handshake, the muxer (agreed inside the handshake or by a
// second multistream-select), then a yamux session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/muxer/yamux/session.hpp"
#include "p2p/security/tls/certificate.hpp"

namespace p2p::upgrade {

constexpr std::string_view YamuxProtocolId = "/yamux/1.0.0";
// The whole upgrade, from the first multistream byte to the running session. Each handshake has
// its own shorter limit; this one also bounds the negotiations around them.
constexpr auto UpgradeTimeout = std::chrono::seconds(15);

// What a host passes to every upgrade.
struct Config
{
    // Must outlive every upgrade that uses it.
    const PrivateKey* identity = nullptr;
    // Our TLS certificate, made once per host (MakeCertificate); when empty, each TLS upgrade
    // makes its own.
    std::shared_ptr<const tls::Certificate> certificate;
    // Security protocols to offer or accept, most preferred first; empty means
    // SecurityProtocols().
    std::vector<std::string> security;
};

struct Upgraded
{
    std::shared_ptr<yamux::Session> session;
    PeerId remotePeer;
    PublicKey remoteKey;
    std::string security;           // "/noise" or "/tls/1.0.0"
    bool muxerInHandshake = false;  // yamux was agreed inside the security handshake
};

// The security protocols we offer as dialer and accept as listener, in our order of preference.
// Noise comes first: every libp2p implementation speaks it, and it needs one round trip less
// than negotiating the muxer separately when TLS has no ALPN support on the other side.
[[nodiscard]] const std::vector<std::string>& SecurityProtocols();

// Dialer side. `expected`, when set, is the peer we meant to reach: another one fails the
// upgrade. On failure raw is reset. Executor: `executor` (raw's). Cancelling midway is safe; raw
// is then reset.
[[nodiscard]] Task<Result<Upgraded>> Outbound(ByteStreamPtr raw, Config config, std::optional<PeerId> expected,
                                              Executor executor);
// Listener side; the peer is whoever authenticates. On failure raw is reset.
[[nodiscard]] Task<Result<Upgraded>> Inbound(ByteStreamPtr raw, Config config, Executor executor);

}  // namespace p2p::upgrade
