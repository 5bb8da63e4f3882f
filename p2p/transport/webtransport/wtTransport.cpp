// The WebTransport transport for the dialler.
#include "p2p/transport/webtransport/wtTransport.hpp"

#include <boost/asio/ip/address.hpp>

#include "p2p/transport/quic/address.hpp"
#include "p2p/transport/quic/connection.hpp"
#include "p2p/transport/webtransport/address.hpp"
#include "p2p/transport/webtransport/certificate.hpp"
#include "p2p/transport/webtransport/session.hpp"

namespace p2p::wt {

Result<std::unique_ptr<WebTransportTransport>> WebTransportTransport::Make(Executor executor,
                                                                           const PrivateKey* identity,
                                                                           const tls::Certificate& cert,
                                                                           AttemptTimeoutFunc attemptTimeout)
{
    auto creds = quic::Credentials::Make(cert);
    if (!creds) return creds.error();
    return std::unique_ptr<WebTransportTransport>(
        new WebTransportTransport(std::move(executor), identity, std::move(*creds), std::move(attemptTimeout)));
}

std::optional<Multiaddr> WebTransportTransport::CanDial(const Multiaddr& addr, const PeerId& peer) const
{
    if (!IsWebTransport(addr) || !transport::NamesPeerOrNone(addr, peer)) return std::nullopt;
    // Names are resolved by the dialler first; what reaches us then names an IP address.
    const auto parts = addr.Components();
    if (parts.empty() || (parts[0].Code() != protocol::Ip4 && parts[0].Code() != protocol::Ip6)) return std::nullopt;
    if (parts.back().Code() != protocol::P2p) return addr;
    return Multiaddr::Join(std::span(parts).first(parts.size() - 1));
}

Task<Result<transport::Dialled>> WebTransportTransport::Dial(Multiaddr addr, PeerId peer)
{
    auto parsed = ParseAddress(addr);
    if (!parsed) co_return parsed.error();
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(parsed->host, ec);
    if (ec) co_return MakeError(Errc::InvalidArgument, "webtransport: not an IP address: " + parsed->host);

    quic::DialOptions options;
    options.version = quic::VersionV1;
    options.handshakeTimeout = attemptTimeout_ ? attemptTimeout_(addr) : std::chrono::seconds(15);
    options.alpn = "h3";
    options.serverName = parsed->sni.value_or("");
    options.http3 = true;
    // No CA vouches for a libp2p server's certificate: the address names it by its hash.
    options.check = [hashes = parsed->certhashes](std::span<const std::uint8_t> der) -> Result<void> {
        return CheckServerCertificate(der, hashes, std::chrono::system_clock::now());
    };
    auto conn = co_await quic::Connection::Dial(executor_, {ip, parsed->port}, creds_, std::move(options));
    if (!conn) co_return conn.error();
    const auto local = (*conn)->LocalEndpoint();

    SessionOptions session;
    session.authority = (ip.is_v6() ? "[" + parsed->host + "]" : parsed->host) + ":" + std::to_string(parsed->port);
    session.identity = identity_;
    session.expectedPeer = peer;
    session.certhashes = parsed->certhashes;
    auto established = co_await Session::Establish(*conn, std::move(session));
    if (!established) co_return established.error();

    auto localAddr =
        Multiaddr::Parse(std::string(local.address().is_v4() ? "/ip4/" : "/ip6/") + local.address().to_string() +
                         "/udp/" + std::to_string(local.port()) + "/quic-v1/webtransport");
    transport::Secured secured{established->session, established->remotePeer, established->remoteKey, "/webtransport"};
    co_return transport::Dialled{localAddr ? *localAddr : Multiaddr{}, nullptr, std::move(secured)};
}

}  // namespace p2p::wt
