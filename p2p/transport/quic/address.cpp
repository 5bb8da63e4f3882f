// QUIC address recognition.
#include "p2p/transport/quic/address.hpp"

#include <vector>

namespace p2p::quic {

Result<Address> ParseAddress(const Multiaddr& addr)
{
    const std::vector<Component> parts = addr.Components();
    auto fail = [&] { return MakeError(Errc::InvalidArgument, "not a QUIC address: " + addr.String()); };
    if (parts.size() < 3 || parts.size() > 4) return fail();
    if (parts[0].Code() != protocol::Ip4 && parts[0].Code() != protocol::Ip6) return fail();
    if (parts[1].Code() != protocol::Udp) return fail();
    Address out;
    if (parts[2].Code() == protocol::QuicV1)
        out.version = VersionV1;
    else if (parts[2].Code() == protocol::Quic)
        out.version = VersionDraft29;
    else
        return fail();
    if (parts.size() == 4 && parts[3].Code() != protocol::P2p) return fail();
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(parts[0].ValueString(), ec);
    if (ec) return fail();
    const auto port = parts[1].Value();
    out.endpoint = {ip, static_cast<unsigned short>(port[0] << 8 | port[1])};
    std::string text = "/" + std::string(parts[0].Name()) + "/" + parts[0].ValueString() + "/udp/" +
                       std::to_string(out.endpoint.port()) + "/" + std::string(parts[2].Name());
    auto transport = Multiaddr::Parse(text);
    if (!transport) return fail();
    out.transport = std::move(*transport);
    return out;
}

const char* VersionName(std::uint32_t version) { return version == VersionDraft29 ? "quic" : "quic-v1"; }

}  // namespace p2p::quic
