// MuxedConn: a secured connection that carries many streams. yamux over an upgraded byte stream is
// one; a transport with streams of its own (QUIC, WebTransport) is another. The network holds its
// connections through this interface only, so it never cares which kind it has.
#pragma once

#include <memory>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"

namespace p2p {

// Methods run on the connection's executor (the network thread).
class MuxedConn
{
public:
    virtual ~MuxedConn() = default;

    // Opens a stream to the peer. Cancelling is safe.
    [[nodiscard]] virtual Task<Result<ByteStreamPtr>> OpenStream() = 0;
    // Waits for the next stream the peer opens; fails once the connection ended. Cancelling is
    // safe.
    [[nodiscard]] virtual Task<Result<ByteStreamPtr>> AcceptStream() = 0;
    // Ends the connection: every stream is reset. Never blocks; Wait for the end.
    virtual void Close() = 0;
    [[nodiscard]] virtual bool Closed() const = 0;
    // Waits until the connection's own tasks have ended, at most `limit`.
    [[nodiscard]] virtual Task<Result<void>> Wait(Clock::duration limit) = 0;
};

using MuxedConnPtr = std::shared_ptr<MuxedConn>;

}  // namespace p2p
