// The QUIC transport for the dialler: /quic-v1 and /quic (draft-29) addresses to connections that
// are secured (libp2p TLS inside QUIC) and multiplexed (QUIC's own streams) already.
#pragma once

#include <functional>
#include <memory>

#include "p2p/security/tls/certificate.hpp"
#include "p2p/transport/quic/tlsClient.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::quic {

class QuicTransport final : public transport::Transport
{
public:
    // The handshake's time limit on an address: the dialler's own for the address.
    using AttemptTimeoutFunc = std::function<Clock::duration(const Multiaddr&)>;

    // Our certificate for every connection; fails only if GnuTLS cannot load it.
    [[nodiscard]] static Result<std::unique_ptr<QuicTransport>> Make(Executor executor, const tls::Certificate& cert,
                                                                     AttemptTimeoutFunc attemptTimeout);

    [[nodiscard]] std::string_view Name() const override { return "quic"; }
    // Any address ParseAddress accepts whose /p2p/ part, if any, names `peer`; returned without it.
    [[nodiscard]] std::optional<Multiaddr> CanDial(const Multiaddr& addr, const PeerId& peer) const override;
    // Connects and authenticates `peer`: its certificate must carry its key.
    [[nodiscard]] Task<Result<transport::Dialled>> Dial(Multiaddr addr, PeerId peer) override;

private:
    QuicTransport(Executor executor, std::shared_ptr<const Credentials> creds, AttemptTimeoutFunc attemptTimeout)
        : executor_(std::move(executor)), creds_(std::move(creds)), attemptTimeout_(std::move(attemptTimeout))
    {}

    Executor executor_;
    std::shared_ptr<const Credentials> creds_;
    AttemptTimeoutFunc attemptTimeout_;
};

}  // namespace p2p::quic
