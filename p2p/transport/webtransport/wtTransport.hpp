// The WebTransport transport for the dialler: /quic-v1/webtransport/certhash/... addresses to
// sessions that are secured (Noise, bound to the certificate by its hash) and multiplexed (the
// session's streams) already.
#pragma once

#include <functional>
#include <memory>

#include "p2p/identity/keys.hpp"
#include "p2p/security/tls/certificate.hpp"
#include "p2p/transport/quic/tlsClient.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::wt {

class WebTransportTransport final : public transport::Transport
{
public:
    // The set-up's time limit on an address: the dialler's own for the address.
    using AttemptTimeoutFunc = std::function<Clock::duration(const Multiaddr&)>;
    // `identity` signs our Noise key and must outlive the transport. `cert` is loaded for the TLS
    // client, which offers it only if a server asks.
    [[nodiscard]] static Result<std::unique_ptr<WebTransportTransport>> Make(Executor executor,
                                                                             const PrivateKey* identity,
                                                                             const tls::Certificate& cert,
                                                                             AttemptTimeoutFunc attemptTimeout);

    [[nodiscard]] std::string_view Name() const override { return "webtransport"; }
    // Any /quic-v1/webtransport address over an IP address whose /p2p/ part, if any, names `peer`,
    // returned without it. An address without certhash is taken too, so that its dial fails with a
    // reason rather than as an address no transport knows.
    [[nodiscard]] std::optional<Multiaddr> CanDial(const Multiaddr& addr, const PeerId& peer) const override;
    [[nodiscard]] Task<Result<transport::Dialled>> Dial(Multiaddr addr, PeerId peer) override;

private:
    WebTransportTransport(Executor executor, const PrivateKey* identity, std::shared_ptr<const quic::Credentials> creds,
                          AttemptTimeoutFunc attemptTimeout)
        : executor_(std::move(executor)), identity_(identity), creds_(std::move(creds)),
          attemptTimeout_(std::move(attemptTimeout))
    {}

    Executor executor_;
    const PrivateKey* identity_;
    std::shared_ptr<const quic::Credentials> creds_;
    AttemptTimeoutFunc attemptTimeout_;
};

}  // namespace p2p::wt
