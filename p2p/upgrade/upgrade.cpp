// The upgrade sequence for both directions.
#include "p2p/upgrade/upgrade.hpp"

#include <utility>

#include "p2p/multistream/message.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/security/noise/secureStream.hpp"
#include "p2p/security/tls/secureStream.hpp"

namespace p2p::upgrade {
namespace {

Result<std::shared_ptr<const tls::Certificate>> certificateFor(const Config& config)
{
    if (config.certificate) return config.certificate;
    auto cert = tls::MakeCertificate(*config.identity);
    if (!cert) return cert.error();
    return std::shared_ptr<const tls::Certificate>(std::make_shared<tls::Certificate>(std::move(*cert)));
}

Task<Result<security::Secured>> secure(const std::string& protocol, ByteStreamPtr stream, const Config& config,
                                       bool dialer, std::optional<PeerId> expected)
{
    const std::vector<std::string> muxers = {std::string(YamuxProtocolId)};
    if (protocol == noise::ProtocolId) {
        noise::HandshakeConfig hc;
        hc.role = dialer ? noise::Role::Initiator : noise::Role::Responder;
        hc.identity = config.identity;
        hc.muxers = muxers;
        hc.expectedPeer = std::move(expected);
        co_return co_await noise::Secure(std::move(stream), std::move(hc));
    }
    auto cert = certificateFor(config);
    if (!cert) co_return cert.error();
    // A named config, not a temporary: g++ 12 destroys aggregate temporaries inside a co_await
    // expression twice.
    tls::SessionConfig sc{dialer, *cert, muxers, std::move(expected)};
    co_return co_await tls::Secure(std::move(stream), std::move(sc));
}

Task<Result<Upgraded>> run(ByteStreamPtr raw, Config config, std::optional<PeerId> expected, Executor executor,
                           bool dialer)
{
    if (config.identity == nullptr) co_return MakeError(Errc::InvalidArgument, "upgrade: no identity key");
    const auto offered = config.security.empty() ? SecurityProtocols() : config.security;
    for (const auto& p : offered)
        if (p != noise::ProtocolId && p != tls::ProtocolId)
            co_return MakeError(Errc::InvalidArgument, "upgrade: unknown security protocol " + p);
    // (g++ 12 miscompiles co_await inside a conditional expression: plain ifs throughout.)
    Result<multistream::Negotiated> negotiated = MakeError(Errc::Internal, "not negotiated");
    // With one protocol to offer, the handshake's first message goes out with the proposal (the
    // listener keeps what follows it for the protocol): a round trip less. A refusal then shows
    // at the handshake's first read.
    const bool lazy = dialer && offered.size() == 1;
    if (lazy)
        negotiated = multistream::Negotiated{offered[0], multistream::SelectLazy(raw, offered[0], executor)};
    else if (dialer)
        negotiated = co_await multistream::SelectOneOf(raw, offered);
    else
        negotiated = co_await multistream::Handle(raw, offered);
    if (!negotiated) co_return negotiated.error().With("security negotiation");
    auto secured = co_await secure(negotiated->protocol, negotiated->stream, config, dialer, std::move(expected));
    if (!secured) {
        if (lazy && secured.error() == make_error_code(multistream::Errc::NotSupported))
            co_return secured.error().With("security negotiation");
        co_return secured.error();
    }

    ByteStreamPtr muxed = secured->stream;
    const bool inHandshake = secured->muxer == YamuxProtocolId;
    if (!inHandshake) {
        const std::vector<std::string> muxers = {std::string(YamuxProtocolId)};
        Result<multistream::Negotiated> m = MakeError(Errc::Internal, "not negotiated");
        if (dialer)
            m = co_await multistream::SelectOneOf(secured->stream, muxers);
        else
            m = co_await multistream::Handle(secured->stream, muxers);
        if (!m) co_return m.error().With("muxer negotiation");
        muxed = m->stream;
    }
    Upgraded up{
        .session = yamux::Session::Start(muxed, dialer ? yamux::Role::Client : yamux::Role::Server, executor),
        .remotePeer = std::move(secured->remotePeer),
        .remoteKey = std::move(secured->remoteKey),
        .security = negotiated->protocol,
        .muxerInHandshake = inHandshake,
    };
    co_return up;
}

Task<Result<Upgraded>> bounded(ByteStreamPtr raw, Config config, std::optional<PeerId> expected, Executor executor,
                               bool dialer)
{
    auto r = co_await WithTimeout(run(raw, std::move(config), std::move(expected), executor, dialer), UpgradeTimeout,
                                  "connection upgrade");
    if (!r) raw->Reset();
    co_return r;
}

}  // namespace

const std::vector<std::string>& SecurityProtocols()
{
    static const std::vector<std::string> protocols = {std::string(noise::ProtocolId), std::string(tls::ProtocolId)};
    return protocols;
}

Task<Result<Upgraded>> Outbound(ByteStreamPtr raw, Config config, std::optional<PeerId> expected, Executor executor)
{
    return bounded(std::move(raw), std::move(config), std::move(expected), std::move(executor), true);
}

Task<Result<Upgraded>> Inbound(ByteStreamPtr raw, Config config, Executor executor)
{
    return bounded(std::move(raw), std::move(config), std::nullopt, std::move(executor), false);
}

}  // namespace p2p::upgrade
