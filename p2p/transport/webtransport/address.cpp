// WebTransport address recognition.
#include "p2p/transport/webtransport/address.hpp"

#include <cstddef>
#include <span>

#include "p2p/transport/webtransport/error.hpp"

namespace p2p::wt {
namespace {

// The address's parts when it has the WebTransport shape, whether or not it has a certhash.
std::optional<Address> readShape(const Multiaddr& addr)
{
    const std::vector<Component> parts = addr.Components();
    std::size_t i = 0;
    auto next = [&](std::uint64_t code) {
        if (i >= parts.size() || parts[i].Code() != code) return false;
        ++i;
        return true;
    };
    if (parts.size() < 4) return std::nullopt;
    Address out;
    const std::uint64_t hostCode = parts[0].Code();
    if (hostCode == protocol::Dns || hostCode == protocol::Dns4 || hostCode == protocol::Dns6)
        out.dns = true;
    else if (hostCode != protocol::Ip4 && hostCode != protocol::Ip6)
        return std::nullopt;
    out.host = parts[0].ValueString();
    ++i;
    if (!next(protocol::Udp)) return std::nullopt;
    const auto port = parts[1].Value();
    out.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    // quic-v1 only: the WebTransport peers in use require it; /quic/webtransport (draft-29) is an
    // old form they refuse too.
    if (!next(protocol::QuicV1)) return std::nullopt;
    if (i < parts.size() && parts[i].Code() == protocol::Sni) out.sni = parts[i++].ValueString();
    if (!next(protocol::WebTransport)) return std::nullopt;
    for (; i < parts.size() && parts[i].Code() == protocol::CertHash; ++i) {
        const auto value = parts[i].Value();
        out.certhashes.emplace_back(value.begin(), value.end());
    }
    if (i < parts.size() && parts[i].Code() == protocol::P2p) ++i;
    if (i != parts.size()) return std::nullopt;
    return out;
}

}  // namespace

Result<Address> ParseAddress(const Multiaddr& addr)
{
    auto out = readShape(addr);
    if (!out) return MakeError(Errc::InvalidArgument, "not a WebTransport address: " + addr.String());
    if (out->certhashes.empty()) return Error(make_error_code(wt::H3Errc::NoCerthash));
    return std::move(*out);
}

bool IsWebTransport(const Multiaddr& addr) { return readShape(addr).has_value(); }

}  // namespace p2p::wt
