// A negotiated stream as the host hands it out: a byte stream plus who is at the other end.
#pragma once

#include <memory>
#include <string>

#include "p2p/base/byteStream.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/network/memory.hpp"

namespace p2p {

// A yamux stream whose protocol was agreed (or, for a lazy proposal, will be agreed with its
// first write and read). ReadSome/Write/CloseWrite/Reset run on the host's network thread; when
// the connection closes, pending and later reads fail with "stream reset".
class Stream : public ByteStream
{
public:
    [[nodiscard]] virtual const PeerId& RemotePeer() const = 0;
    // The connection's remote multiaddress.
    [[nodiscard]] virtual const Multiaddr& RemoteAddr() const = 0;
    [[nodiscard]] virtual const std::string& Protocol() const = 0;
    // A new reservation for memory that a user of this stream holds (a line being read, a line
    // waiting to be written), charged to the stream's connection and peer and to the node. The
    // base gives one charged to nobody, for streams outside a host. Network thread.
    [[nodiscard]] virtual network::Reservation Reserve() const { return {}; }
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace p2p
