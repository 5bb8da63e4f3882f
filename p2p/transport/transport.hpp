// Transport: how the dialler reaches an address. Each kind of address (TCP, WebSocket, QUIC and
// relayed addresses; WebTransport later) is one implementation registered with the network,
// which asks each in turn whether it can dial an address and dials it through the first that can.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/muxedConn.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::transport {

// A connection that is secured and multiplexed, with the peer it authenticated.
struct Secured
{
    MuxedConnPtr conn;
    PeerId remotePeer;
    PublicKey remoteKey;
    std::string security;  // the security protocol agreed, e.g. "/noise"
};

// What a dial gave: either a raw byte stream, which the upgrader secures and multiplexes (TCP,
// WebSocket, relay), or a connection that is both already (QUIC, WebTransport).
struct Dialled
{
    Multiaddr localAddr;
    ByteStreamPtr raw;
    std::optional<Secured> secured;
};

// Methods run on the network thread.
class Transport
{
public:
    virtual ~Transport() = default;

    // A short name for tests and reports: "tcp".
    [[nodiscard]] virtual std::string_view Name() const = 0;
    // The address as this transport dials it, a trailing /p2p/ of `peer` dropped; none when it
    // cannot dial the address (another transport's, a DNS name still to resolve, a /p2p/ part
    // naming another peer).
    [[nodiscard]] virtual std::optional<Multiaddr> CanDial(const Multiaddr& addr, const PeerId& peer) const = 0;
    // Dials an address CanDial returned. Cancelling is safe.
    [[nodiscard]] virtual Task<Result<Dialled>> Dial(Multiaddr addr, PeerId peer) = 0;
    // The dialler resolves DNS names before it asks CanDial: the address about to be resolved,
    // with anything this transport still needs of the name written elsewhere in it (the TLS server
    // name of a secure WebSocket). Unchanged by default.
    [[nodiscard]] virtual Multiaddr BeforeResolving(const Multiaddr& addr) const { return addr; }
};

using TransportPtr = std::unique_ptr<Transport>;

// Whether the address's trailing /p2p/ part, if it has one, names `peer`: a transport dials an
// address only for the peer it names.
[[nodiscard]] inline bool NamesPeerOrNone(const Multiaddr& addr, const PeerId& peer)
{
    const auto parts = addr.Components();
    if (parts.empty() || parts.back().Code() != protocol::P2p) return true;
    auto id = PeerId::FromBytes(parts.back().Value());
    return id && *id == peer;
}

}  // namespace p2p::transport
