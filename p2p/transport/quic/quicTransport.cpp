// The QUIC transport for the dialler.
#include "p2p/transport/quic/quicTransport.hpp"

#include "p2p/security/tls/error.hpp"
#include "p2p/transport/quic/address.hpp"
#include "p2p/transport/quic/connection.hpp"

namespace p2p::quic {

Result<std::unique_ptr<QuicTransport>> QuicTransport::Make(Executor executor, const tls::Certificate& cert,
                                                           AttemptTimeoutFunc attemptTimeout)
{
    auto creds = Credentials::Make(cert);
    if (!creds) return creds.error();
    return std::unique_ptr<QuicTransport>(
        new QuicTransport(std::move(executor), std::move(*creds), std::move(attemptTimeout)));
}

std::optional<Multiaddr> QuicTransport::CanDial(const Multiaddr& addr, const PeerId& peer) const
{
    auto parsed = ParseAddress(addr);
    if (!parsed || !transport::NamesPeerOrNone(addr, peer)) return std::nullopt;
    return parsed->transport;
}

Task<Result<transport::Dialled>> QuicTransport::Dial(Multiaddr addr, PeerId peer)
{
    auto parsed = ParseAddress(addr);
    if (!parsed) co_return parsed.error();
    // The check runs inside the handshake; what it verified is read after it.
    auto verified = std::make_shared<std::optional<tls::VerifiedPeer>>();
    DialOptions options;
    options.version = parsed->version;
    options.handshakeTimeout = attemptTimeout_ ? attemptTimeout_(addr) : std::chrono::seconds(15);
    options.check = [verified, peer](std::span<const std::uint8_t> der) -> Result<void> {
        auto cert = tls::ParseCertificateDer(der);
        if (!cert) return cert.error();
        auto remote = tls::VerifyCertificate(cert->get());
        if (!remote) return remote.error();
        if (remote->peer != peer)
            return Error(make_error_code(tls::TlsErrc::PeerIdMismatch),
                         "tls: peer ID mismatch: expected " + peer.String() + ", got " + remote->peer.String());
        *verified = std::move(*remote);
        return {};
    };
    auto conn = co_await Connection::Dial(executor_, parsed->endpoint, creds_, std::move(options));
    if (!conn) co_return conn.error();
    if (!*verified) {
        (*conn)->Close();
        co_return Error(make_error_code(tls::TlsErrc::BadCertificate), "tls: the peer presented no certificate");
    }
    const auto local = (*conn)->LocalEndpoint();
    auto localAddr =
        Multiaddr::Parse(std::string(local.address().is_v4() ? "/ip4/" : "/ip6/") + local.address().to_string() +
                         "/udp/" + std::to_string(local.port()) + "/" + VersionName((*conn)->Version()));
    transport::Secured secured{*conn, (*verified)->peer, (*verified)->key,
                               std::string("/") + VersionName((*conn)->Version())};
    co_return transport::Dialled{localAddr ? *localAddr : Multiaddr{}, nullptr, std::move(secured)};
}

}  // namespace p2p::quic
